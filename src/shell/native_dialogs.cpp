/*
 * Runs the page's open and save file dialogs: a command's JSON arguments are read into a request,
 * a native chooser is built from it with its filters, and a DialogSession owns that chooser until
 * it responds. The response becomes the command's reply: JSON null when cancelled or empty, one
 * path as a JSON string, several as an array, or an error for a name that is not UTF-8.
 */
#include "shell/native_dialogs.h"

#include <memory>
#include <optional>
#include <utility>

#include "common/json.h"
#include "lib/dispatcher.h"
#include "shell/gobject_ptr.h"

namespace quorvane {

// A filter as the page sends it: {name (text or absent), extensions (a list of text)}.
template <>
struct JsonRead<FileTypeFilter> {
  // A missing or null name both become the empty string; extensions must be present, and any
  // reader error is returned as is.
  static Result<FileTypeFilter> read(const JsonValue& value) {
    auto object = ObjectReader::of(value);
    if (!object) return object.err();
    auto name = object->optional<std::optional<std::string>>("name", std::nullopt);
    if (!name) return name.err();
    auto extensions = object->required<std::vector<std::string>>("extensions");
    if (!extensions) return extensions.err();
    return FileTypeFilter{name->value_or(""), std::move(*extensions)};
  }
};

namespace {

// Each page filter becomes one GTK filter whose patterns are the case-insensitive globs of its
// extensions.
void add_filters(GtkFileChooser* chooser, const std::vector<FileTypeFilter>& filters) {
  for (const auto& wanted : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();  // floating; the chooser sinks it
    std::string label = wanted.name;
    for (const auto& extension : wanted.extensions) {
      gtk_file_filter_add_pattern(filter, extension_pattern(extension).c_str());
    }
    // An empty label is passed as null, leaving the filter unnamed.
    gtk_file_filter_set_name(filter, label.empty() ? nullptr : label.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// The answer of a cancelled dialog.
constexpr const char* kCancelled = "null";

// Compact output without escaping non-ASCII text; invalid UTF-8 is replaced rather than thrown on.
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Keeps the dialog alive until it answers, then answers the page and releases itself.
struct DialogSession {
  GObjectPtr<GtkFileChooserNative> dialog;
  bool multiple = false;
  CommandReply reply;

  static void on_response(GtkNativeDialog*, gint response, gpointer data) {
    // Reclaims the ownership show() handed to the signal, so the session, its dialog reference and
    // the reply are freed on every return below.
    std::unique_ptr<DialogSession> self(static_cast<DialogSession*>(data));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(self->dialog.get());
    if (response != GTK_RESPONSE_ACCEPT) {
      self->reply(true, kCancelled);
      return;
    }
    Json paths = Json::array();
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    std::optional<Error> refused;
    // Stops at the first path that is not valid UTF-8; that refusal becomes an error reply and no
    // paths are sent.
    for (GSList* at = names; at != nullptr && !refused; at = at->next) {
      auto text = chosen_path_text(static_cast<const char*>(at->data));
      if (text) {
        paths.push_back(std::move(*text));
      } else {
        refused = text.err();
      }
    }
    g_slist_free_full(names, g_free);
    if (refused) {
      self->reply(false, refused->message);
    } else if (paths.empty()) {
      self->reply(true, kCancelled);
    } else if (self->multiple) {
      self->reply(true, json_text(paths));
    } else {
      self->reply(true, json_text(paths.front()));
    }
  }

  // Ownership passes to the response handler, which frees the session when the dialog answers.
  static void show(std::unique_ptr<DialogSession> session) {
    GtkNativeDialog* native = GTK_NATIVE_DIALOG(session->dialog.get());
    gtk_native_dialog_set_modal(native, TRUE);
    g_signal_connect(native, "response", G_CALLBACK(on_response), session.release());
    gtk_native_dialog_show(native);
  }
};

}  // namespace

Result<std::string> chosen_path_text(const std::string& path) {
  // A valid UTF-8 name is returned unchanged; otherwise the error quotes GLib's display form of
  // it.
  if (g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr)) return path;
  GCharPtr shown(g_filename_display_name(path.c_str()));
  return fail("Quorvane cannot use \u201c" + std::string(shown.get()) +
              "\u201d: its name is not valid UTF-8. Rename the file or folder and choose it "
              "again.");
}

// Each ASCII letter becomes a bracket of both cases, so "Pdf" gives "*.[pP][dD][fF]"; digits, dots
// and non-ASCII bytes are copied unchanged.
std::string extension_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const char lower = g_ascii_tolower(c);
    const char upper = g_ascii_toupper(c);
    if (lower != upper) {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      pattern += '[';  // a glob character matched literally
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

Result<OpenDialogRequest> read_open_dialog_args(const std::string& args_json) {
  // Both keys are optional: multiple defaults to false and filters to none; a key that cannot be
  // read is returned as the error.
  const CommandCall call(std::string(kOpenDialogCommand), args_json, {});
  auto multiple = call.optional<bool>("multiple");
  if (!multiple) return multiple.err();
  auto filters = call.optional<std::vector<FileTypeFilter>>("filters");
  if (!filters) return filters.err();
  return OpenDialogRequest{multiple->value_or(false),
                           filters->value_or(std::vector<FileTypeFilter>{})};
}

Result<SaveDialogRequest> read_save_dialog_args(const std::string& args_json) {
  // defaultName defaults to empty, which leaves the chooser without a suggested name.
  const CommandCall call(std::string(kSaveDialogCommand), args_json, {});
  auto name = call.optional<std::string>("defaultName");
  if (!name) return name.err();
  auto filters = call.optional<std::vector<FileTypeFilter>>("filters");
  if (!filters) return filters.err();
  return SaveDialogRequest{name->value_or(""), filters->value_or(std::vector<FileTypeFilter>{})};
}

void show_open_dialog(GtkWindow* parent, const std::string& args_json, CommandReply reply) {
  auto request = read_open_dialog_args(args_json);
  // Arguments that cannot be read fail the command at once and no dialog is shown.
  if (!request) {
    reply(false, request.error());
    return;
  }
  auto session = std::make_unique<DialogSession>();
  session->dialog = adopt_gobject(
      gtk_file_chooser_native_new(request->multiple ? "Open Files" : "Open File", parent,
                                  GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel"));
  session->multiple = request->multiple;
  session->reply = std::move(reply);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(session->dialog.get());
  gtk_file_chooser_set_select_multiple(chooser, request->multiple);
  // Local files only, so every chosen entry has a filename path.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  add_filters(chooser, request->filters);
  DialogSession::show(std::move(session));
}

void show_save_dialog(GtkWindow* parent, const std::string& args_json, CommandReply reply) {
  auto request = read_save_dialog_args(args_json);
  if (!request) {
    reply(false, request.error());
    return;
  }
  auto session = std::make_unique<DialogSession>();
  session->dialog = adopt_gobject(gtk_file_chooser_native_new(
      "Save File", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel"));
  // multiple stays false here, so a save answers with one path.
  session->reply = std::move(reply);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(session->dialog.get());
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!request->default_name.empty()) {
    gtk_file_chooser_set_current_name(chooser, request->default_name.c_str());
  }
  add_filters(chooser, request->filters);
  DialogSession::show(std::move(session));
}

}  // namespace quorvane
