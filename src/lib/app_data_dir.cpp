/*
 * Picks the default data folder: XDG_DATA_HOME when it names an absolute directory, otherwise
 * HOME/.local/share, with kIdentifier appended.
 */
#include <cstdlib>

#include "lib/shell_host.h"

namespace quorvane {

namespace {

// An environment value that names an absolute directory, else empty.
std::filesystem::path absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return {};
  std::filesystem::path path(value);
  // A relative value counts as unset.
  return path.is_absolute() ? path : std::filesystem::path{};
}

}  // namespace

Result<std::filesystem::path> resolve_default_app_data_dir() {
  std::filesystem::path base = absolute_from_env("XDG_DATA_HOME");
  if (base.empty()) {
    const std::filesystem::path home = absolute_from_env("HOME");
    if (home.empty()) return fail("neither XDG_DATA_HOME nor HOME gives an absolute directory");
    // With HOME=/home/u this gives /home/u/.local/share.
    base = home / ".local" / "share";
  }
  return base / std::string(app_config::kIdentifier);
}

}  // namespace quorvane
