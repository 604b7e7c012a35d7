// The commands of the local engine manager: whether the engine runs (starting it from the
// engine folder when it can), the first-run setup, and pulling the two models it needs.
//
// Each reads the settings under the DbState lock and lets go of it before any network
// request. They run as asynchronous commands on worker threads and may block theirs for
// minutes (download, readiness wait, pulls); `stop` (the application exiting) cuts every
// transfer and wait short.
#pragma once

#include <chrono>
#include <stop_token>
#include <string_view>

#include "common/result.h"
#include "credentials/credential_store.h"
#include "engine/engine_folder.h"
#include "lib/shell_host.h"

namespace quorvane {

class DbState;
class EngineState;

// How long a setup waits for another process's setup on the same data folder: more than one
// takes with its two requests at their limit of 600 s each, the unpacking and the start.
inline constexpr std::chrono::minutes kEngineSetupLockWait{30};

// "alreadyRunning" when the configured server answers (nothing started, no event);
// "needsDownload" when it does not and the engine executable is missing (the engine folder
// is created on the way); otherwise the engine is started and "started" once it answers.
// A child recorded earlier is stopped before the new one starts. Starts never overlap: a
// check made while another check is starting the engine waits for it and answers with its
// result; one made while a setup starts the engine waits, then checks anew.
// Errors: the poisoned-lock text; the texts of start_engine ("Failed to start the local AI
// engine: …", "The local AI engine did not become ready in time."); the poisoned-lock text
// of the engine state (nothing is started then); "The application is closing." when `stop`
// is requested while waiting for another start (the wait ends at once) or by the time the
// started engine would be recorded (it is stopped, never recorded).
Result<EngineStatus> get_engine_status(ShellHost& host, DbState& state, CredentialStore& keychain,
                                       EngineState& engine, std::stop_token stop = {});

// Downloads, verifies and unpacks the pinned engine release, moves it into the engine folder
// whole, and starts it (download_engine_release, then start_engine in turn with any other
// start), sending "engine-setup-progress" events. Setups never overlap, in this process or
// in another on the same data folder (the setup lock, engine_setup_lock_path): one asked for
// while another runs waits for it and answers with its outcome, without downloading again.
// Only when the one it waited for left no outcome (its process died, or its own exit cut it
// short) does it run a setup of its own. `release_base`: empty for the public release
// downloads. Errors: the poisoned-lock text, the folder error's text, the errors of
// FileLock::acquire for the setup lock (held past kEngineSetupLockWait, or a folder that
// cannot hold the lock file), and the texts of download_engine_release and start_engine
// unchanged; "The application is closing." when `stop` cuts the setup or its wait short.
Result<void> run_engine_setup(ShellHost& host, DbState& state, CredentialStore& keychain,
                              EngineState& engine, std::string_view release_base,
                              std::stop_token stop = {});

// Has the configured server pull the embedding model, then the generation model (both
// always requested), with "model-pull-progress" events. Errors: the poisoned-lock text; the
// first failed pull's text unchanged (a failed embedding-model pull skips the second).
Result<void> pull_required_models(ShellHost& host, DbState& state, CredentialStore& keychain,
                                  std::stop_token stop = {});

}  // namespace quorvane
