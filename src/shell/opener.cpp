#include "shell/opener.h"

#include "lib/dispatcher.h"
#include "shell/gobject_ptr.h"

namespace quorvane {

Result<void> open_path_with_system(GtkWindow* parent, const std::string& path) {
  const std::string bad_path =
      invalid_args_text(kOpenPathCommand, "path", "expected an absolute path");
  if (!g_path_is_absolute(path.c_str())) return fail(bad_path);
  if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    return fail("No such file or directory: " + path);
  }
  GError* raw_error = nullptr;
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, &raw_error));
  GErrorPtr error(raw_error);
  if (!uri) return fail(error ? error->message : bad_path);
  raw_error = nullptr;
  const gboolean shown = gtk_show_uri_on_window(parent, uri.get(), GDK_CURRENT_TIME, &raw_error);
  error.reset(raw_error);
  if (!shown) return fail(error ? error->message : "Could not open " + path);
  return ok_result();
}

void handle_open_path(GtkWindow* parent, const std::string& args_json, CommandReply reply) {
  const CommandCall call(std::string(kOpenPathCommand), args_json, {});
  auto path = call.required<std::string>("path");
  if (!path) {
    reply(false, path.error());
    return;
  }
  auto opened = open_path_with_system(parent, *path);
  if (!opened) {
    reply(false, opened.error());
    return;
  }
  reply(true, "null");
}

}  // namespace quorvane
