// The connection tests of the settings dialog. Each answers a TestResult: a failed test is a
// result with ok false and a sentence for the user, never a command error. The tests change
// nothing, store nothing and write no audit entry. Asynchronous commands: any worker thread.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "cloud/model_http.h"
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

// Checks a key of `provider` ("anthropic", "openai" or "google", exactly). The key is
// `api_key` without its surrounding Unicode white space when anything remains, else the saved
// key of the provider's account as saved; a typed key is never saved. One GET of the
// provider's model list at `base_override` (scheme and host; empty: the public endpoint),
// whose body is never read. Never an error; the details:
//   "Unknown provider: <provider>"            (nothing else happens)
//   "No API key saved yet."                   (no typed key and none saved)
//   "builder error"                           (the client cannot be made)
//   "Network error: <the HTTP client's text>" (not sent, no head, the 120 s limit, a key
//                                              that cannot go in a header, a redirect to
//                                              another scheme, host or port)
//   "API key is valid."                       (ok: status 200 exactly)
//   "Invalid API key."                        (401; and 400 for Google)
//   "This API key lacks permission."          (403; Google: "Invalid API key.")
//   "Unexpected response from <Anthropic|OpenAI|Google> (HTTP <code>)."  (any other)
// Takes no lock. Worker threads.
TestResult test_cloud(CredentialStore& keychain, std::string_view provider,
                      const std::optional<std::string>& api_key, std::string_view base_override,
                      const ModelHttpOptions& options = {});

}  // namespace quorvane
