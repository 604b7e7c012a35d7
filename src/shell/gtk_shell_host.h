// The desktop window's side of the core's ShellHost.
//
// The application data directory is the desktop default ($XDG_DATA_HOME/legal.quorvane.app)
// unless the command line named another one. Events are handed to the page bridge once the
// window exists; before that (no page to tell) they are dropped.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/shell_host.h"

namespace quorvane {

class PageBridge;

class GtkShellHost : public ShellHost {
 public:
  // `data_dir`: the directory to use instead of the desktop default, or nullopt.
  explicit GtkShellHost(std::optional<std::filesystem::path> data_dir);

  // The override when one was given, else resolve_default_app_data_dir(). Any thread.
  Result<std::filesystem::path> app_data_dir() override;

  // Forwards to the bridge set by attach_bridge(); dropped before that. Any thread.
  void emit_event(const std::string& name, const std::string& payload_json) override;

  // Connects (or, with null, disconnects) the page that receives events. The bridge must stay
  // alive until it is detached. Main thread.
  void attach_bridge(PageBridge* bridge);

 private:
  std::optional<std::filesystem::path> data_dir_;
  std::atomic<PageBridge*> bridge_{nullptr};
};

}  // namespace quorvane
