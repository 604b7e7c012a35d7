// Starting the engine from the engine folder and waiting until it answers.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>

#include "common/result.h"
#include "engine/engine_folder.h"
#include "engine/engine_process.h"

namespace quorvane {

// How long a started engine is given to answer: `probes` probes, `pause` after each
// failed one (the shipped values; tests shorten the pause).
struct ReadinessWait {
  int probes = 50;
  std::chrono::milliseconds pause{200};
};

// Receives each progress event; delivery failures are the receiver's to ignore.
using EngineProgressSink = std::function<void(const EngineSetupProgress&)>;

// Takes a started child into the caller's keeping (the engine state). An error means it
// was not taken; the child is then released (runs on unrecorded until it ends or this process
// does).
using EngineRecorder = std::function<Result<void>(EngineProcess& child)>;

inline constexpr std::string_view kEngineNotReadyText =
    "The local AI engine did not become ready in time.";

// Starts the executable of `engine_dir` (EngineProcess::spawn, listen address derived from
// `ollama_url`), hands the child to `record`, sends the "starting" event, then probes
// `ollama_url` (unchanged, scheme and all) with ping_ollama until it answers: success at
// the first answer, without a further pause. A stop request ends the wait early, and one
// made before the start prevents it; both give kClosingText.
// Errors: kEngineBinaryMissingText when the executable is missing; kClosingText;
// "Failed to start the local AI engine: " + the system's text; `record`'s error;
// kEngineNotReadyText after the last failed probe and its pause (the child stays recorded).
// Blocks the calling worker thread for the wait; any thread.
Result<void> start_engine(const std::filesystem::path& engine_dir, std::string_view ollama_url,
                          const EngineRecorder& record, const EngineProgressSink& progress,
                          const ReadinessWait& wait = {}, std::stop_token stop = {});

}  // namespace quorvane
