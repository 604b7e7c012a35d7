// The dialog plug-in: the native open and save dialogs the page asks for.
//
// "dialog.open" {multiple, filters} answers null when cancelled, the chosen path as a string
// when `multiple` is false, and a list of paths when it is true. "dialog.save" {defaultName,
// filters} answers the chosen path or null. Filters are {name, extensions}, the extensions
// without the dot and matched in any letter case. Both dialogs are GtkFileChooserNative (the
// desktop portal where there is one), modal to the main window, and answer asynchronously:
// the loop keeps running while they are shown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "common/result.h"
#include "shell/page_bridge.h"

namespace quorvane {

inline constexpr std::string_view kOpenDialogCommand = "dialog.open";
inline constexpr std::string_view kSaveDialogCommand = "dialog.save";

struct FileTypeFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct OpenDialogRequest {
  bool multiple = false;
  std::vector<FileTypeFilter> filters;
};

struct SaveDialogRequest {
  std::string default_name;
  std::vector<FileTypeFilter> filters;
};

// Reads the page's arguments. Errors: "invalid args `<key>` for command `dialog.open`: <why>"
// (and the same for dialog.save). Any thread.
Result<OpenDialogRequest> read_open_dialog_args(const std::string& args_json);
Result<SaveDialogRequest> read_save_dialog_args(const std::string& args_json);

// The glob that matches `extension` in any letter case ("pdf" → "*.[pP][dD][fF]").
std::string extension_pattern(std::string_view extension);

// Shows the dialog and answers `reply` when the user closes it (JSON text as above), or at
// once with the argument error. Main thread.
void show_open_dialog(GtkWindow* parent, const std::string& args_json, CommandReply reply);
void show_save_dialog(GtkWindow* parent, const std::string& args_json, CommandReply reply);

}  // namespace quorvane
