// The desktop application: one GTK window with the interface in a WebKitGTK web view.
//
// Start-up, all on the main thread: GTK is initialised (no display is an error reported by
// run_app, not an exit inside GTK); the GtkApplication "legal.quorvane.app" activates; the
// window "main" is created and begins to load the page; then App::setup() runs. A setup
// failure is written to stderr and shown in a message dialog; once that is closed the
// application ends with a non-zero status. Page commands that arrive before setup has returned wait
// until it has. A few seconds after the page has loaded, the memory start-up freed is handed
// back to the system (malloc_trim). Closing the window (or SIGINT/SIGTERM) is the exit request:
// App::handle_exit_request() stops the local model server this process started, the
// application quits, and App::shutdown() gives running asynchronous commands a short grace
// to stop; the process never waits for a command beyond it. The exit also ends a start-up
// that waits for a lock (another process's start on the folder, or the database key's): while
// setup() waits, the main loop's pending events are handled between its tries, so the window
// keeps answering and closing it asks the App to stop; SIGINT and SIGTERM reach a thread of
// the shell that asks the same. The application then ends as after any exit (status 0, no
// message).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/result.h"

namespace quorvane {

class ShellHost;

struct ShellOptions {
  // --data-dir DIR: use DIR as the application data directory instead of the desktop
  // default. Also makes the application non-unique, so it never hands over to (or takes
  // over from) another running instance.
  std::optional<std::filesystem::path> data_dir;
  bool show_help = false;
};

// Reads the command line: `quorvane [--data-dir DIR] [--help]`. Errors: "unknown option
// `<arg>`", "--data-dir needs a directory".
Result<ShellOptions> parse_command_line(int argc, char** argv);

// The usage text printed for --help.
std::string usage_text();

// Observers for tests and tools; all called on the main thread.
struct ShellHooks {
  // The window is up and setup() succeeded: commands are being served.
  std::function<void(GtkWindow* window, WebKitWebView* view, ShellHost& host)> on_serving;
  // setup() failed with `text`, which is now shown in `dialog` (closing it ends the run).
  std::function<void(GtkDialog* dialog, const std::string& text)> on_fatal;
  // The exit request has been handled (the engine stopped); the loop is about to end.
  std::function<void()> on_exit_request;
  // The web view and its context are made, with the settings below, and the page has not
  // begun to load: a tool may change them here (the footprint benchmark compares choices).
  std::function<void(WebKitWebView* view, WebKitWebContext* context)> on_web_view_created;
};

// The web view's memory choices. The window shows one local page and never browses, so
// WebKit's page and memory caches buy nothing: the document-viewer cache model turns them
// off. Accelerated compositing is off: the page has no 3D, video or canvas, and with it on
// the web process keeps a GL compositor (in software without a GPU) that about doubles its
// memory at idle and scrolls a long conversation no faster (bench/window_footprint.sh).
inline constexpr WebKitHardwareAccelerationPolicy kWebViewAcceleration =
    WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
inline constexpr WebKitCacheModel kWebViewCacheModel = WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER;

// How a run ended.
struct AppExit {
  // The process exit status: 0 after a normal exit (a start-up ended by a stop signal
  // included), 1 when there is no display or setup failed (the text is on stderr).
  int status = 0;
  // Asynchronous commands were still running after the exit's grace. The core and the shell
  // objects they use are then left alive for them (never destroyed), and the caller must end
  // the process with end_process() instead of returning from main, which would run static
  // destructors under them.
  bool commands_left = false;
};

// Runs the application until its window is closed.
AppExit run_app(const ShellOptions& options, const ShellHooks& hooks = {});

// Flushes standard output and error and ends the process at once with `status`, without
// running destructors or exit handlers. Never returns.
[[noreturn]] void end_process(int status);

}  // namespace quorvane
