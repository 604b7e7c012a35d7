// The connection tests of the settings dialog. Each answers a TestResult: a failed test is a
// result with ok false and a sentence for the user, never a command error. The tests change
// nothing, store nothing and write no audit entry. Asynchronous commands: any worker thread.
#pragma once

#include <stop_token>

#include "common/result.h"
#include "credentials/credential_store.h"
#include "lib/results.h"
#include "lib/states.h"

namespace quorvane {

// test_ollama: reads the settings under the database lock (released before any request),
// probes the local model server at `ollama_url`, then embeds "ping" with `embed_model`.
// Details:
//   "No Ollama server at <ollama_url>. Start it with `ollama serve`."
//   "Server up, but embedding failed (<error>). Run `ollama pull <embed_model>`."
//   "Connected. Models ready: <gen_model> + <embed_model>."  (ok true; the generation model
//    is only named, never checked)
// Command error: only the poisoned-lock text. `stop` ends its requests when the app exits.
Result<TestResult> test_ollama(DbState& state, CredentialStore& keychain, std::stop_token stop);

}  // namespace quorvane
