#include "engine/engine_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/files.h"

namespace quorvane {

Result<std::filesystem::path> resolve_engine_dir(const std::filesystem::path& app_data_dir) {
  std::filesystem::path dir = app_data_dir / kEngineDirName;
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return fail(error.message());
  return dir;
}

namespace {

// The old install set aside by a move without exchange.
std::filesystem::path engine_retired_dir(const std::filesystem::path& engine_dir) {
  return engine_dir.parent_path() / (engine_dir.filename().string() + ".retired");
}

}  // namespace

std::filesystem::path engine_unpack_dir(const std::filesystem::path& engine_dir) {
  return engine_dir.parent_path() / (engine_dir.filename().string() + ".unpacking");
}

std::filesystem::path engine_setup_lock_path(const std::filesystem::path& engine_dir) {
  return engine_dir.parent_path() / (engine_dir.filename().string() + "-setup.lock");
}

std::filesystem::path engine_setup_outcome_path(const std::filesystem::path& engine_dir) {
  return engine_dir.parent_path() / (engine_dir.filename().string() + "-setup.outcome");
}

Result<void> clear_engine_leftovers(const std::filesystem::path& engine_dir) {
  if (auto removed = remove_tree(engine_unpack_dir(engine_dir)); !removed) return removed;
  return remove_tree(engine_retired_dir(engine_dir));
}

Result<void> install_unpacked_engine(const std::filesystem::path& engine_dir) {
  const FileDescriptor parent(
      ::open(engine_dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return system_error(errno);
  const std::string engine = engine_dir.filename().string();
  const std::string unpacked = engine_unpack_dir(engine_dir).filename().string();
  const std::string retired = engine_retired_dir(engine_dir).filename().string();

  // The old install ends up under the temporary name.
  std::filesystem::path old_install = engine_unpack_dir(engine_dir);
  if (::renameat2(parent.get(), unpacked.c_str(), parent.get(), engine.c_str(), RENAME_EXCHANGE) !=
      0) {
    const int error = errno;
    if (error == ENOENT) {
      // No engine folder to exchange with: a plain move puts the new one in place.
      if (::renameat(parent.get(), unpacked.c_str(), parent.get(), engine.c_str()) != 0) {
        return system_error(errno);
      }
    } else if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
      // A file system that cannot exchange: set the old one aside first.
      if (::renameat(parent.get(), engine.c_str(), parent.get(), retired.c_str()) != 0 &&
          errno != ENOENT) {
        return system_error(errno);
      }
      if (::renameat(parent.get(), unpacked.c_str(), parent.get(), engine.c_str()) != 0) {
        const int moved = errno;
        // Put the old one back, so a failed move costs nothing.
        (void)::renameat(parent.get(), retired.c_str(), parent.get(), engine.c_str());
        return system_error(moved);
      }
      old_install = engine_retired_dir(engine_dir);
    } else {
      return system_error(error);
    }
  }
  // The move itself on disk: after a crash the new install is found, never the old one
  // again with the new one's files half gone.
  if (::fsync(parent.get()) != 0) return system_error(errno);
  // The new install is in place; an old one that cannot be removed now goes at the next setup.
  remove_tree(old_install).ignore();
  return ok_result();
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
