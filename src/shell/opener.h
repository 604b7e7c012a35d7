// The opener plug-in: "opener.open_path" {path} opens a file or folder with the desktop's
// default application for it.
#pragma once

#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "common/result.h"
#include "shell/page_bridge.h"

namespace quorvane {

inline constexpr std::string_view kOpenPathCommand = "opener.open_path";

// Opens the local file or folder at `path` (absolute) with its default application.
// Errors: "invalid args `path` for command `opener.open_path`: ..." for a missing, non-text or
// relative path, "No such file or directory: <path>" when nothing is there, otherwise the
// desktop's own text. Main thread.
Result<void> open_path_with_system(GtkWindow* parent, const std::string& path);

// The page command: reads {path}, opens it, answers null or the error text. Main thread.
void handle_open_path(GtkWindow* parent, const std::string& args_json, CommandReply reply);

}  // namespace quorvane
