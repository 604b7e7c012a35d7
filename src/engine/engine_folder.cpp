#include "engine/engine_folder.h"

#include <unistd.h>

#include <system_error>

namespace quorvane {

Result<std::filesystem::path> resolve_engine_dir(const std::filesystem::path& app_data_dir) {
  std::filesystem::path dir = app_data_dir / kEngineDirName;
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return fail(error.message());
  return dir;
}

std::filesystem::path engine_executable_path(const std::filesystem::path& engine_dir) {
  return engine_dir / kEngineNames.executable;
}

bool is_engine_executable(const std::filesystem::path& engine_dir) {
  const auto path = engine_executable_path(engine_dir);
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error) || error) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::string derive_listen_address(std::string_view ollama_url) {
  constexpr std::string_view kHttp = "http://";
  constexpr std::string_view kHttps = "https://";
  while (ollama_url.starts_with(kHttp)) ollama_url.remove_prefix(kHttp.size());
  while (ollama_url.starts_with(kHttps)) ollama_url.remove_prefix(kHttps.size());
  return std::string(ollama_url);
}

Json serialize_engine_status(EngineStatus status) {
  switch (status) {
    case EngineStatus::AlreadyRunning:
      return "alreadyRunning";
    case EngineStatus::Started:
      return "started";
    case EngineStatus::NeedsDownload:
      break;
  }
  return "needsDownload";
}

Json serialize_engine_setup_progress(const EngineSetupProgress& progress) {
  Json payload = Json::object();
  payload["stage"] = progress.stage;
  payload["downloaded"] = progress.downloaded;
  payload["total"] = progress.total;
  return payload;
}

}  // namespace quorvane
