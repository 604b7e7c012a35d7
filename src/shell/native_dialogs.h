// The dialog plug-in: the native open and save dialogs the page asks for.
//
// "dialog.open" {multiple, filters} answers null when cancelled, the chosen path as a string
// when `multiple` is false, and a list of paths when it is true; when any chosen path is not
// valid UTF-8 the command fails with the text of chosen_path_text instead (the whole choice
// is refused, so nothing is imported under a changed name). "dialog.save" {defaultName,
// filters} answers the chosen path or null, and fails the same way. Filters are {name, extensions},
// the extensions without the dot and matched in any letter case. Both dialogs are
// GtkFileChooserNative (the desktop portal where there is one), modal to the main window, and
// answer asynchronously: the loop keeps running while they are shown.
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

// The text the page receives for a path the file chooser returned. GLib gives a path as the
// file system's own bytes; the page's JSON carries UTF-8 only, and any conversion of other
// bytes would name a different file, so such a path is refused, never changed. Returns the
// path unchanged when it is valid UTF-8. Error: "Quorvane cannot use “<path>”: its name is
// not valid UTF-8. Rename the file or folder and choose it again." (the path as the desktop
// would show it, invalid bytes as U+FFFD). Any thread.
Result<std::string> chosen_path_text(const std::string& path);

// The glob that matches `extension` in any letter case ("pdf" → "*.[pP][dD][fF]").
std::string extension_pattern(std::string_view extension);

// Shows the dialog and answers `reply` when the user closes it (JSON text as above), or at
// once with the argument error. Main thread.
void show_open_dialog(GtkWindow* parent, const std::string& args_json, CommandReply reply);
void show_save_dialog(GtkWindow* parent, const std::string& args_json, CommandReply reply);

}  // namespace quorvane
