// The commands of the local engine manager: whether the engine runs (starting it from the
// engine folder when it can), the first-run setup, and pulling the two models it needs.
//
// Each reads the settings under the DbState lock and lets go of it before any network
// request. They run as asynchronous commands on worker threads and may block theirs for
// minutes (download, readiness wait, pulls); `stop` (the application exiting) cuts every
// transfer and wait short.
#pragma once

#include <stop_token>
#include <string_view>

#include "common/result.h"
#include "credentials/credential_store.h"
#include "engine/engine_folder.h"
#include "lib/shell_host.h"

namespace quorvane {

class DbState;
class EngineState;

// "alreadyRunning" when the configured server answers (nothing started, no event);
// "needsDownload" when it does not and the engine executable is missing (the engine folder
// is created on the way); otherwise the engine is started and "started" once it answers.
// Errors: the poisoned-lock text; the data-directory or folder error's own text; the texts
// of start_engine ("Failed to start the local AI engine: …", "The local AI engine did not
// become ready in time.", the poisoned-lock text of the engine state, whose child then
// keeps running unrecorded); "The application is closing." when `stop` was requested by
// the time the started engine would be recorded (it is stopped, never recorded).
Result<EngineStatus> get_engine_status(ShellHost& host, DbState& state, CredentialStore& keychain,
                                       EngineState& engine, std::stop_token stop = {});

// Downloads, verifies and unpacks the pinned engine release into the engine folder and
// starts it (download_engine_release, then start_engine), sending "engine-setup-progress"
// events. `release_base`: empty for the public release downloads. Errors: the poisoned-lock
// text, the folder error's text, and the texts of download_engine_release and start_engine
// unchanged.
Result<void> run_engine_setup(ShellHost& host, DbState& state, CredentialStore& keychain,
                              EngineState& engine, std::string_view release_base,
                              std::stop_token stop = {});

// Has the configured server pull the embedding model, then the generation model (both
// always requested), with "model-pull-progress" events. Errors: the poisoned-lock text; the
// first failed pull's text unchanged (a failed embedding-model pull skips the second).
Result<void> pull_required_models(ShellHost& host, DbState& state, CredentialStore& keychain,
                                  std::stop_token stop = {});

}  // namespace quorvane
