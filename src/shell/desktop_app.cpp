#include "shell/desktop_app.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <glib-unix.h>
#include <malloc.h>
#include <unistd.h>

#include "lib/app.h"
#include "lib/embedded_assets.h"
#include "lib/shell_host.h"
#include "shell/asset_scheme.h"
#include "shell/gobject_ptr.h"
#include "shell/gtk_shell_host.h"
#include "shell/native_dialogs.h"
#include "shell/opener.h"
#include "shell/page_bridge.h"

namespace quorvane {

namespace {

// SIGINT and SIGTERM, also watched on a main context of their own that a thread of the shell
// runs: setup() blocks the main thread for as long as it waits for a lock (another start on
// the folder, or the database key's), so the exit's first step, the App's stop, cannot wait
// for the main loop. Until the application serves, a signal asks the App to stop, which ends
// such a wait; the main context, which watches the same signals (GLib dispatches a signal to
// every source that watches it), quits the application once it runs again, and from the
// serving on it alone takes the exit, as it always has. Only GLib's thread-safe calls and
// App::request_stop() run on the thread.
class StopSignalWatch {
 public:
  explicit StopSignalWatch(App& app) : app_(app), context_(g_main_context_new()) {
    for (const int signal : {SIGINT, SIGTERM}) {
      GSourcePtr source(g_unix_signal_source_new(signal));
      g_source_set_callback(source.get(), on_signal, this, nullptr);
      g_source_attach(source.get(), context_.get());
      sources_.push_back(std::move(source));
    }
    thread_ = std::thread([this] {
      while (!done_) g_main_context_iteration(context_.get(), TRUE);
    });
  }
  ~StopSignalWatch() {
    // The wake-up stays pending until an iteration sees it, so one that begins only after
    // this still returns at once.
    done_ = true;
    g_main_context_wakeup(context_.get());
    thread_.join();
    for (const auto& source : sources_) g_source_destroy(source.get());
  }
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;

  // The start-up is over: signals are left to the main loop's exit from now on.
  void serving() { serving_ = true; }

 private:
  static gboolean on_signal(gpointer data) {
    auto& watch = *static_cast<StopSignalWatch*>(data);
    if (!watch.serving_) watch.app_.request_stop();
    return G_SOURCE_CONTINUE;
  }

  App& app_;
  GMainContextPtr context_;
  std::vector<GSourcePtr> sources_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Everything one run of the application shares between its GTK callbacks.
struct Session {
  Session(const ShellHooks& h, GtkShellHost& shell_host, App& core)
      : hooks(h), host(shell_host), app(core) {}
  const ShellHooks& hooks;
  GtkShellHost& host;
  App& app;
  GtkWindow* window = nullptr;  // null once the window is destroyed
  WebKitWebView* view = nullptr;
  std::unique_ptr<PageBridge> bridge;
  StopSignalWatch* stop_signals = nullptr;
  bool setting_up = false;  // setup() runs (and may be waiting for a lock)
  int exit_status = 0;
  bool exit_handled = false;
};

std::optional<EmbeddedAsset> interface_file(std::string_view path) {
  if (auto asset = find_embedded_asset(path)) return asset;
  if (embedded_asset_count() == 0 && (path == "/" || path == "/index.html")) {
    return interface_not_built_page();
  }
  return std::nullopt;
}

// Routes one page command: the dialog and opener plug-ins are the shell's own, every other
// name goes to the core's dispatcher (which answers unknown names with its not-found text).
void route_command(Session& session, const std::string& command, const std::string& args_json,
                   CommandReply reply) {
  if (command == kOpenDialogCommand) {
    show_open_dialog(session.window, args_json, std::move(reply));
  } else if (command == kSaveDialogCommand) {
    show_save_dialog(session.window, args_json, std::move(reply));
  } else if (command == kOpenPathCommand) {
    handle_open_path(session.window, args_json, std::move(reply));
  } else {
    session.app.dispatch(command, args_json, std::move(reply));
  }
}

// The page may only ever show the application's own origin: any navigation elsewhere (a
// link, a form, a script setting location, a frame) is refused, no new window is opened, and
// a response the view cannot show is not turned into a download.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      if (!webkit_response_policy_decision_is_mime_type_supported(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no second window
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  std::cerr << "quorvane: the page's web process ended unexpectedly ("
            << (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory") << ")\n";
}

// Start-up leaves freed memory in the allocator's heaps: the decompressed interface files,
// the database's opening and migration, the first commands' replies. Once the page has loaded
// and its first commands have had time to answer, it goes back to the system (about 1 MB of
// the application's own memory at idle; bench/window_footprint.sh).
constexpr guint kTrimAfterLoadSeconds = 3;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_timeout_add_seconds(
      kTrimAfterLoadSeconds,
      +[](gpointer) -> gboolean {
        malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto& session = *static_cast<Session*>(data);
  // Closed while the start waits for a lock: that is the exit, and it ends the wait.
  if (session.setting_up) session.app.request_stop();
  session.host.attach_bridge(nullptr);
  session.window = nullptr;
  session.view = nullptr;
}

void create_window(Session& session, GtkApplication* gtk_app) {
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(gtk_app));
  const std::string title(app_config::kWindowTitle);
  const std::string label(app_config::kWindowLabel);
  gtk_window_set_title(window, title.c_str());
  gtk_window_set_role(window, label.c_str());
  gtk_widget_set_name(GTK_WIDGET(window), label.c_str());
  gtk_window_set_default_size(window, app_config::kWindowWidth, app_config::kWindowHeight);
  GdkGeometry limits{};
  limits.min_width = app_config::kWindowMinWidth;
  limits.min_height = app_config::kWindowMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);

  // An ephemeral context: the page keeps nothing between runs (no cache, cookies or storage).
  auto context = adopt_gobject(webkit_web_context_new_ephemeral());
  webkit_web_context_set_cache_model(context.get(), kWebViewCacheModel);
  register_app_scheme(context.get(), interface_file);
  auto content = adopt_gobject(webkit_user_content_manager_new());
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                            "user-content-manager", content.get(), nullptr));
  session.bridge = std::make_unique<PageBridge>(
      content.get(), view,
      [&session](const std::string& command, const std::string& args_json, CommandReply reply) {
        route_command(session, command, args_json, std::move(reply));
      });
  session.host.attach_bridge(session.bridge.get());
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   kWebViewAcceleration);
  if (session.hooks.on_web_view_created) session.hooks.on_web_view_created(view, context.get());

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create_web_view), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), &session);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  session.window = window;
  session.view = view;
  webkit_web_view_load_uri(view, kAppPageUri);
  gtk_widget_show_all(GTK_WIDGET(window));
}

// A failed setup is written to stderr and shown over the window; closing the message (or
// SIGINT/SIGTERM) ends the application with a non-zero status. The loop keeps running
// meanwhile, but the bridge never starts serving, so no page command reaches the core.
void report_fatal(Session& session, GtkApplication* gtk_app, const std::string& text) {
  std::cerr << text << '\n';
  session.exit_status = 1;
  GtkWidget* dialog = gtk_message_dialog_new(session.window, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "Quorvane could not start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint, gpointer app) {
                     gtk_widget_destroy(GTK_WIDGET(self));
                     g_application_quit(G_APPLICATION(app));
                   }),
                   gtk_app);
  gtk_widget_show(dialog);
  if (session.hooks.on_fatal) session.hooks.on_fatal(GTK_DIALOG(dialog), text);
}

void on_activate(GtkApplication* gtk_app, gpointer data) {
  auto& session = *static_cast<Session*>(data);
  if (session.window != nullptr) {
    gtk_window_present(session.window);
    return;
  }
  if (session.bridge) return;  // the window was closed; the application is ending
  // The page starts loading now; its commands wait in the bridge until setup has returned.
  create_window(session, gtk_app);
  session.setting_up = true;
  auto setup = session.app.setup([] {
    // The start waits for another start on its folder (or for the database key's lock): the
    // window keeps answering meanwhile, so it can be moved, redrawn and closed. Page commands
    // still wait in the bridge until setup has returned.
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  });
  session.setting_up = false;
  if ((!setup && setup.error() == kClosingText) || session.window == nullptr) {
    // The exit (a stop signal, or the window closed) came while the start waited: the
    // application ends as after any exit.
    g_application_quit(G_APPLICATION(gtk_app));
    return;
  }
  if (!setup) {
    report_fatal(session, gtk_app, setup.error());
    return;
  }
  session.stop_signals->serving();
  session.bridge->start_serving();
  if (session.hooks.on_serving)
    session.hooks.on_serving(session.window, session.view, session.host);
}

void on_shutdown(GApplication*, gpointer data) {
  auto& session = *static_cast<Session*>(data);
  if (session.exit_handled) return;
  session.exit_handled = true;
  session.app.handle_exit_request();
  if (session.hooks.on_exit_request) session.hooks.on_exit_request();
}

gboolean on_stop_signal(gpointer gtk_app) {
  g_application_quit(G_APPLICATION(gtk_app));
  return G_SOURCE_CONTINUE;
}

}  // namespace

Result<ShellOptions> parse_command_line(int argc, char** argv) {
  ShellOptions options;
  constexpr std::string_view kDataDir = "--data-dir";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options.show_help = true;
    } else if (arg == kDataDir || arg.starts_with("--data-dir=")) {
      std::string_view value;
      if (arg == kDataDir) {
        if (i + 1 >= argc) return fail("--data-dir needs a directory");
        value = argv[++i];
      } else {
        value = arg.substr(kDataDir.size() + 1);
      }
      if (value.empty()) return fail("--data-dir needs a directory");
      std::error_code error;
      auto absolute = std::filesystem::absolute(std::filesystem::path(value), error);
      options.data_dir = error ? std::filesystem::path(value) : absolute;
    } else {
      return fail("unknown option `" + std::string(arg) + "`");
    }
  }
  return options;
}

std::string usage_text() {
  return "Usage: quorvane [--data-dir DIR]\n"
         "  --data-dir DIR  keep the database, logo and engine in DIR instead of\n"
         "                  $XDG_DATA_HOME/legal.quorvane.app\n"
         "  --help          show this text\n";
}

AppExit run_app(const ShellOptions& options, const ShellHooks& hooks) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "Quorvane needs a graphical display, and none could be opened "
                 "(is DISPLAY or WAYLAND_DISPLAY set?).\n";
    return {1, false};
  }
  const std::string identifier(app_config::kIdentifier);
  GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
  if (options.data_dir) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  auto gtk_app = adopt_gobject(gtk_application_new(identifier.c_str(), flags));

  // On the heap: when commands outlive the run, these are what they still use.
  auto host = std::make_unique<GtkShellHost>(options.data_dir);
  auto app = std::make_unique<App>(*host);
  std::unique_ptr<PageBridge> bridge;  // outlives the App, whose commands may still emit
  AppExit result;
  {
    Session session(hooks, *host, *app);
    g_signal_connect(gtk_app.get(), "activate", G_CALLBACK(on_activate), &session);
    g_signal_connect(gtk_app.get(), "shutdown", G_CALLBACK(on_shutdown), &session);
    const guint sigint = g_unix_signal_add(SIGINT, on_stop_signal, gtk_app.get());
    const guint sigterm = g_unix_signal_add(SIGTERM, on_stop_signal, gtk_app.get());
    StopSignalWatch stop_signals(*app);
    session.stop_signals = &stop_signals;

    char program[] = "quorvane";
    char* args[] = {program, nullptr};
    result.status = g_application_run(G_APPLICATION(gtk_app.get()), 1, args);

    g_source_remove(sigint);
    g_source_remove(sigterm);
    g_signal_handlers_disconnect_by_data(gtk_app.get(), &session);
    // A stop signal ends the run with the window still open; it goes now, while the session
    // its handlers point to still exists.
    if (session.window != nullptr) gtk_widget_destroy(GTK_WIDGET(session.window));
    if (session.exit_status != 0) result.status = session.exit_status;
    bridge = std::move(session.bridge);
  }
  // The exit request has run (on_shutdown); now running commands are told to stop and
  // given a short grace, never waited for beyond it.
  result.commands_left = app->shutdown() > 0;
  if (result.commands_left) {
    // They still use the core, the host and the bridge: all stay alive until the process
    // ends, which the caller does at once.
    (void)app.release();
    (void)host.release();
    (void)bridge.release();
    return result;
  }
  app.reset();
  host->attach_bridge(nullptr);
  return result;
}

void end_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace quorvane
