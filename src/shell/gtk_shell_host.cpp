/*
 * Implements the window's ShellHost: the data directory is the command-line override or the
 * desktop default, and events go through whichever bridge is attached.
 */
#include "shell/gtk_shell_host.h"

#include <utility>

#include "shell/page_bridge.h"

namespace quorvane {

GtkShellHost::GtkShellHost(std::optional<std::filesystem::path> data_dir)
    : data_dir_(std::move(data_dir)) {}

Result<std::filesystem::path> GtkShellHost::app_data_dir() {
  if (data_dir_) return *data_dir_;
  return resolve_default_app_data_dir();
}

void GtkShellHost::emit_event(const std::string& name, const std::string& payload_json) {
  // The pointer is loaded once; with no bridge attached the event is dropped.
  if (PageBridge* bridge = bridge_.load()) bridge->emit_event(name, payload_json);
}

void GtkShellHost::attach_bridge(PageBridge* bridge) {
  bridge_.store(bridge);
}

}  // namespace quorvane
