// Where the local model server (the engine) lives on disk, how it is told where to listen,
// and the two values the page receives about it.
//
// The engine folder is "engine" directly in the application data directory. It holds the
// unpacked release (the executable and its libraries) and, while a setup runs, the
// downloaded archive. A setup unpacks into a temporary folder beside it and moves the
// complete result into its place in one step, so whatever ends the process, the engine
// folder holds a whole install or none. Everything here is pure or touches only these
// folders; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace quorvane {

// The names that differ between the platforms' release builds.
struct EnginePlatformNames {
  std::string_view executable;  // path of the executable inside the engine folder
  std::string_view asset;       // the release archive's file name
};
inline constexpr EnginePlatformNames kWindowsEngineNames{"ollama.exe", "ollama-windows-amd64.zip"};
// The Linux release is a zstd-compressed tar with the executable under bin/ and its
// libraries under lib/ollama.
inline constexpr EnginePlatformNames kLinuxEngineNames{"bin/ollama", "ollama-linux-amd64.tar.zst"};
// The names this build uses.
inline constexpr const EnginePlatformNames& kEngineNames = kLinuxEngineNames;

inline constexpr std::string_view kEngineDirName = "engine";
inline constexpr std::string_view kEngineHostVariable = "OLLAMA_HOST";

// "Engine binary not found — run setup first."
inline constexpr std::string_view kEngineBinaryMissingText =
    "Engine binary not found \xE2\x80\x94 run setup first.";

// The engine folder inside `app_data_dir`, created with any missing parents (an existing
// folder is fine). Error: the system's text when it cannot be created.
Result<std::filesystem::path> resolve_engine_dir(const std::filesystem::path& app_data_dir);

// The temporary folder beside `engine_dir` that a setup unpacks into ("engine.unpacking").
std::filesystem::path engine_unpack_dir(const std::filesystem::path& engine_dir);

// The lock file beside `engine_dir` that a setup holds from its first step to its last, so
// setups in two processes on one data folder never share the archive, the temporary folder
// or the install ("engine-setup.lock"); and the file beside it where each setup that ends
// leaves its outcome for a setup that waited for it ("engine-setup.outcome").
std::filesystem::path engine_setup_lock_path(const std::filesystem::path& engine_dir);
std::filesystem::path engine_setup_outcome_path(const std::filesystem::path& engine_dir);

// Removes what an earlier setup cut short may have left beside `engine_dir`: the temporary
// folder, and the old install that a move without an atomic exchange sets aside. Links in
// them are removed, never followed. Error: the system's text.
Result<void> clear_engine_leftovers(const std::filesystem::path& engine_dir);

// Puts the complete unpacked folder (engine_unpack_dir) in the place of `engine_dir` in one
// atomic exchange, flushes the move to disk, then removes the old install. An engine still
// running from the old folder keeps running (its files stay until it ends). Where the file
// system cannot exchange, the old folder is first renamed aside: a crash between the two
// renames leaves no engine folder, which reads as an engine to download.
// Errors: the system's text of a failed move (the engine folder is then as it was), or of the
// flush after the move: the new install is then in place, perhaps not yet on disk, and the
// old one is left beside it, under the temporary name after an exchange (for the caller to
// remove) or set aside without one (for the next setup to clear).
Result<void> install_unpacked_engine(const std::filesystem::path& engine_dir);

// Where the executable stands in `engine_dir`.
std::filesystem::path engine_executable_path(const std::filesystem::path& engine_dir);

// True when the executable in `engine_dir` is a regular file (links followed) that may be
// executed; a directory of that name, a missing or unreadable one gives false.
bool is_engine_executable(const std::filesystem::path& engine_dir);

// The engine's listen address from the configured server URL: every leading "http://" is
// removed, then every leading "https://" (case-sensitive, in that order); nothing else
// changes, so "http://127.0.0.1:11434/" gives "127.0.0.1:11434/".
std::string derive_listen_address(std::string_view ollama_url);

enum class EngineStatus { AlreadyRunning, Started, NeedsDownload };

// "alreadyRunning", "started" or "needsDownload" (a bare JSON string).
Json serialize_engine_status(EngineStatus status);

inline constexpr std::string_view kEngineSetupProgressEvent = "engine-setup-progress";

struct EngineSetupProgress {
  std::string stage;  // "downloading", "verifying", "extracting" or "starting"
  std::uint64_t downloaded = 0;
  std::uint64_t total = 1;  // outside "downloading": 0 and 1

  // A stage other than "downloading".
  static EngineSetupProgress at(std::string_view stage) { return {std::string(stage), 0, 1}; }
};

// {"stage","downloaded","total"} in that order.
Json serialize_engine_setup_progress(const EngineSetupProgress& progress);

}  // namespace quorvane
