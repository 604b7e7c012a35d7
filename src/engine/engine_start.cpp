#include "engine/engine_start.h"

#include "common/closing.h"
#include "ollama/ollama_client.h"

namespace quorvane {

Result<void> start_engine(const std::filesystem::path& engine_dir, std::string_view ollama_url,
                          const EngineRecorder& record, const EngineProgressSink& progress,
                          const ReadinessWait& wait, std::stop_token stop) {
  if (!is_engine_executable(engine_dir)) return fail(std::string(kEngineBinaryMissingText));
  // The application is exiting: a server started now would run on until the process ends.
  if (auto open = unless_closing(stop); !open) return open;
  auto child =
      EngineProcess::spawn(engine_executable_path(engine_dir), derive_listen_address(ollama_url));
  if (!child) return child.err();
  if (auto recorded = record(*child); !recorded) {
    child->release();
    return recorded;
  }
  if (progress) progress(EngineSetupProgress::at("starting"));

  for (int probe = 0; probe < wait.probes; ++probe) {
    if (ping_ollama(ollama_url, stop)) return ok_result();
    if (!pause_unless_stopped(wait.pause, stop)) break;
  }
  // A wait the exit cut short says nothing of the engine.
  if (auto open = unless_closing(stop); !open) return open;
  return fail(std::string(kEngineNotReadyText));
}

}  // namespace quorvane
