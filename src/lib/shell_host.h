// What the core needs of the shell it runs in, and the application's fixed configuration.
//
// Two shells implement ShellHost: the GTK window (src/shell) and the test host
// (tests/testhost). The core never includes a toolkit header; everything it needs of its
// surroundings goes through this interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvane {

// The application configuration handed to the shell when the window is built.
namespace app_config {
inline constexpr std::string_view kProductName = "Quorvane";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "legal.quorvane.app";
inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Quorvane";
inline constexpr std::string_view kWindowPage = "index.html";
inline constexpr int kWindowWidth = 1180;
inline constexpr int kWindowHeight = 760;
inline constexpr int kWindowMinWidth = 900;
inline constexpr int kWindowMinHeight = 600;
}  // namespace app_config

class ShellHost {
 public:
  virtual ~ShellHost() = default;

  // The application data directory (resolved, not created); the error text when it cannot
  // be resolved. Called on the main thread and on worker threads.
  virtual Result<std::filesystem::path> app_data_dir() = 0;

  // Delivers one event with its JSON payload text to the page. Any thread; never blocks on
  // the page; a failure to deliver is ignored.
  virtual void emit_event(const std::string& name, const std::string& payload_json) = 0;
};

// The desktop's application data directory: $XDG_DATA_HOME/legal.quorvane.app, or
// $HOME/.local/share/legal.quorvane.app when XDG_DATA_HOME is unset, empty or relative (a
// relative value is invalid by the XDG rules). Neither creates nor checks the directory.
// Error: "neither XDG_DATA_HOME nor HOME gives an absolute directory" when both are unusable.
// Thread-safe (reads the environment only).
Result<std::filesystem::path> resolve_default_app_data_dir();

}  // namespace quorvane
