// The desktop window end to end: the real GTK window and WebKit page, the embedded interface
// and the real core on a fresh data directory, driven through the web view itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/ollama_standin.h"
#include "../support/open_files.h"
#include "../testhost/frozen_secret_service.h"
#include "common/file_lock.h"
#include "lib/app.h"
#include "lib/embedded_assets.h"
#include "lib/shell_host.h"
#include "page_driver.h"
#include "shell/asset_scheme.h"
#include "shell/desktop_app.h"
#include "shell/gobject_ptr.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using testing::run_in_page;
using testing::save_snapshot;
using testing::spin_for;
using testing::spin_until;

// The file chooser the shell is showing, once it is on screen.
GtkFileChooser* wait_for_file_chooser() {
  GtkFileChooser* found = nullptr;
  spin_until([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at != nullptr; at = at->next) {
      auto* widget = GTK_WIDGET(at->data);
      if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget)) {
        found = GTK_FILE_CHOOSER(widget);
      }
    }
    g_list_free(windows);
    return found != nullptr;
  });
  return found;
}

// The first tree view inside `widget` (in a file chooser: its file list).
GtkWidget* find_tree_view(GtkWidget* widget) {
  if (GTK_IS_TREE_VIEW(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* at = children; at != nullptr && found == nullptr; at = at->next) {
    found = find_tree_view(GTK_WIDGET(at->data));
  }
  g_list_free(children);
  return found;
}

// As a user would: opens `folder` in the chooser, waits until its `files` files are listed,
// selects them all in the list and accepts. False when the list never showed them.
bool choose_all_files_in(GtkFileChooser* chooser, const fs::path& folder, int files) {
  gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  GtkWidget* list = find_tree_view(GTK_WIDGET(chooser));
  if (list == nullptr) return false;
  const bool listed = spin_until(
      [&] {
        GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(list));
        return model != nullptr && gtk_tree_model_iter_n_children(model, nullptr) == files;
      },
      std::chrono::seconds(10));
  gtk_widget_grab_focus(list);
  gtk_tree_selection_select_all(gtk_tree_view_get_selection(GTK_TREE_VIEW(list)));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  return listed;
}

void touch(const fs::path& path) {
  std::ofstream(path) << "x";
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GCharPtr dir(g_dir_make_tmp("quorvane-window-XXXXXX", nullptr));
    ASSERT_TRUE(dir);
    root_ = dir.get();
    data_dir_ = root_ / "data" / "nested";  // not there yet: the start-up creates it
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
  fs::path data_dir_;
};

TEST_F(WindowTest, StartsServesTheInterfaceAndExitsThroughTheExitPath) {
  ShellOptions options;
  options.data_dir = data_dir_;
  bool served = false;
  bool exit_handled = false;
  ShellHooks hooks;
  hooks.on_exit_request = [&] { exit_handled = true; };
  hooks.on_serving = [&](GtkWindow* window, WebKitWebView* view, ShellHost& host) {
    served = true;
    // The window's configuration.
    EXPECT_STREQ(gtk_window_get_title(window), "Quorvane");
    EXPECT_STREQ(gtk_window_get_role(window), "main");
    int width = 0;
    int height = 0;
    gtk_window_get_default_size(window, &width, &height);
    EXPECT_EQ(width, 1180);
    EXPECT_EQ(height, 760);
    EXPECT_STREQ(
        g_application_get_application_id(G_APPLICATION(gtk_window_get_application(window))),
        "legal.quorvane.app");
    // The window does not shrink below its minimum.
    gtk_window_resize(window, 500, 400);
    spin_for(std::chrono::milliseconds(300));
    gtk_window_get_size(window, &width, &height);
    EXPECT_GE(width, 900);
    EXPECT_GE(height, 600);
    gtk_window_resize(window, 1180, 760);

    // The page renders the demo matters of the fresh database.
    std::string shown;
    const bool rendered = spin_until([&] {
      shown = run_in_page(view, "return document.body ? document.body.innerText : '';");
      return shown.find("Tallard v. Meridian") != std::string::npos &&
             shown.find("Acme — Series A") != std::string::npos &&
             shown.find("Estate of R. Vellan") != std::string::npos;
    });
    EXPECT_TRUE(rendered) << "page text: " << shown;
    EXPECT_TRUE(is_app_uri(webkit_web_view_get_uri(view))) << webkit_web_view_get_uri(view);

    // invoke resolves with the parsed result of the real dispatcher, newest first.
    const json matters = json::parse(run_in_page(
        view, "return JSON.stringify(await window.__QUORVANE__.invoke('list_matters', {}));"));
    ASSERT_EQ(matters.size(), 3u) << matters.dump();
    EXPECT_EQ(matters[0]["name"], "Estate of R. Vellan");
    EXPECT_EQ(matters[2]["name"], "Tallard v. Meridian");
    EXPECT_EQ(matters[2]["documentCount"], 3);

    // A rejection is the error text as a plain string, for the core's texts and the shell's.
    const std::string rejected = R"(
      try { await window.__QUORVANE__.invoke(%NAME%, %ARGS%); return 'resolved'; }
      catch (e) { return typeof e + ':' + e; })";
    auto rejection = [&](const std::string& name, const std::string& args) {
      std::string body = rejected;
      body.replace(body.find("%NAME%"), 6, name);
      body.replace(body.find("%ARGS%"), 6, args);
      return run_in_page(view, body);
    };
    EXPECT_EQ(rejection("'List_Matters'", "{}"), "string:Command List_Matters not found");
    EXPECT_EQ(rejection("'list_documents'", "{}"),
              "string:invalid args `matterId` for command `list_documents`: command "
              "list_documents missing required key matterId");
    EXPECT_EQ(rejection("'dialog.open'", "{multiple: 'yes'}"),
              "string:invalid args `multiple` for command `dialog.open`: invalid type: string "
              "\"yes\", expected a boolean");
    EXPECT_EQ(rejection("'opener.open_path'", "{path: '/no/such/file.pdf'}"),
              "string:No such file or directory: /no/such/file.pdf");

    // Events from a worker thread reach every listener of that event, parsed, in order; an
    // unsubscribed listener hears nothing more. (Reports of one model sent back to back may
    // be coalesced to the newest, so the two come from two models.)
    EXPECT_EQ(run_in_page(view, R"(
      window.__heard = { a: [], b: [], other: [] };
      window.__unlistenB = await window.__QUORVANE__.listen('model-pull-progress', (p) => window.__heard.b.push(p));
      await window.__QUORVANE__.listen('model-pull-progress', (p) => window.__heard.a.push(p));
      await window.__QUORVANE__.listen('engine-setup-progress', (p) => window.__heard.other.push(p));
      return 'listening';)"),
              "listening");
    std::thread worker([&host] {
      host.emit_event("model-pull-progress",
                      R"({"model":"embed","status":"pulling \"x\"","completed":1,"total":2})");
      host.emit_event("model-pull-progress",
                      R"({"model":"qwen3:8b","status":"success","completed":2,"total":2})");
    });
    worker.join();
    json heard;
    spin_until([&] {
      heard = json::parse(run_in_page(view, "return JSON.stringify(window.__heard);"));
      return heard["a"].size() == 2;
    });
    ASSERT_EQ(heard["a"].size(), 2u) << heard.dump();
    EXPECT_EQ(heard["a"][0]["status"], "pulling \"x\"");
    EXPECT_EQ(heard["a"][1]["status"], "success");
    EXPECT_EQ(heard["b"], heard["a"]);
    EXPECT_TRUE(heard["other"].empty());
    run_in_page(view, "window.__unlistenB(); window.__unlistenB(); return '';");
    host.emit_event("model-pull-progress",
                    R"({"model":"m","status":"late","completed":0,"total":0})");
    spin_until([&] {
      heard = json::parse(run_in_page(view, "return JSON.stringify(window.__heard);"));
      return heard["a"].size() == 3;
    });
    EXPECT_EQ(heard["a"].size(), 3u);
    EXPECT_EQ(heard["b"].size(), 2u);

    // The open dialog: several files, then a cancel.
    const fs::path picks = root_ / "picks";
    fs::create_directories(picks);
    touch(picks / "one.pdf");
    touch(picks / "two.TXT");
    const std::string open_call = R"(
      window.__pending = window.__QUORVANE__.invoke('dialog.open', {multiple: true,
          filters: [{name: 'Documents', extensions: ['pdf', 'docx', 'doc', 'txt', 'md']}]})
        .then((r) => JSON.stringify(r), (e) => 'rejected:' + e);
      return 'shown';)";
    EXPECT_EQ(run_in_page(view, open_call), "shown");
    GtkFileChooser* chooser = wait_for_file_chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), window);
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
    EXPECT_TRUE(choose_all_files_in(chooser, picks, 2));
    const json opened = json::parse(run_in_page(view, "return await window.__pending;"));
    EXPECT_EQ(opened, json::array({(picks / "one.pdf").string(), (picks / "two.TXT").string()}));

    EXPECT_EQ(run_in_page(view, open_call), "shown");
    chooser = wait_for_file_chooser();
    ASSERT_NE(chooser, nullptr);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    EXPECT_EQ(run_in_page(view, "return await window.__pending;"), "null");

    // The save dialog proposes the default name and answers the chosen path.
    EXPECT_EQ(run_in_page(view, R"(
      window.__pending = window.__QUORVANE__.invoke('dialog.save', {defaultName: 'Acme_Series_A.pdf',
          filters: [{name: 'PDF', extensions: ['pdf']}]})
        .then((r) => JSON.stringify(r), (e) => 'rejected:' + e);
      return 'shown';)"),
              "shown");
    chooser = wait_for_file_chooser();
    ASSERT_NE(chooser, nullptr);
    GCharPtr proposed(gtk_file_chooser_get_current_name(chooser));
    EXPECT_STREQ(proposed.get(), "Acme_Series_A.pdf");
    gtk_file_chooser_set_current_folder(chooser, picks.c_str());
    spin_for(std::chrono::milliseconds(300));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    EXPECT_EQ(json::parse(run_in_page(view, "return await window.__pending;")),
              (picks / "Acme_Series_A.pdf").string());

    // Only the embedded files are served: anything else is not found, nothing from disk.
    EXPECT_EQ(run_in_page(view, R"(
      const statuses = [];
      for (const path of ['/index.html', '/favicon.svg', '/nope.js', '/../../etc/hostname',
                          '/assets/../../../etc/hostname']) {
        const response = await fetch(path);
        statuses.push(response.status);
      }
      return statuses.join(', ');)"),
              "200, 200, 404, 404, 404");

    // The page cannot take the window to another origin or open a second one.
    EXPECT_EQ(run_in_page(view, "return String(window.open('https://example.org/'));"), "null");
    run_in_page(view, "window.location.href = 'https://example.org/'; return '';");
    run_in_page(view, "window.location.href = 'file:///etc/hostname'; return '';");
    spin_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(is_app_uri(webkit_web_view_get_uri(view))) << webkit_web_view_get_uri(view);
    EXPECT_EQ(run_in_page(view, "return typeof window.__QUORVANE__.invoke;"), "function");

    // The screenshot, taken once the page has settled on the matter list.
    const fs::path artifacts = QUORVANE_ARTIFACT_DIR;
    fs::create_directories(artifacts);
    EXPECT_TRUE(save_snapshot(view, artifacts / "main-window.png"));

    // Closing the window is the exit request.
    gtk_window_close(window);
  };

  const int status = run_app(options, hooks).status;
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(served);
  EXPECT_TRUE(exit_handled);
  EXPECT_TRUE(fs::is_regular_file(data_dir_ / "quorvane.db"));
}

TEST_F(WindowTest, AStopSignalTakesTheExitPath) {
  ShellOptions options;
  options.data_dir = data_dir_;
  bool exit_handled = false;
  ShellHooks hooks;
  hooks.on_serving = [](GtkWindow*, WebKitWebView*, ShellHost&) { std::raise(SIGTERM); };
  hooks.on_exit_request = [&] { exit_handled = true; };
  EXPECT_EQ(run_app(options, hooks).status, 0);
  EXPECT_TRUE(exit_handled);
}

// A second window on a data folder whose start another process holds (a first start
// migrating a large database, or a stopped one) waits for it; the exit ends that wait as it
// ends a running application, whether it comes as SIGTERM or as the window being closed (the
// window keeps answering while it waits): no message, status 0, no database opened.
TEST_F(WindowTest, TheExitEndsAStartThatWaitsForAnotherStart) {
  const struct {
    const char* name;
    std::function<void()> exit;  // called on another thread
  } exits[] = {
      {"SIGTERM", [] { ::kill(::getpid(), SIGTERM); }},
      {"the window closed",
       [] {
         g_main_context_invoke(
             nullptr,
             [](gpointer) -> gboolean {
               GList* windows = gtk_window_list_toplevels();
               for (GList* w = windows; w != nullptr; w = w->next) {
                 if (gtk_widget_get_visible(GTK_WIDGET(w->data)))
                   gtk_window_close(GTK_WINDOW(w->data));
               }
               g_list_free(windows);
               return G_SOURCE_REMOVE;
             },
             nullptr);
       }},
  };
  for (const auto& way : exits) {
    SCOPED_TRACE(way.name);
    const fs::path data_dir = data_dir_ / way.name;
    fs::create_directories(data_dir);
    const fs::path lock_path = data_dir / kStartupLockName;
    auto held = FileLock::acquire(lock_path, std::chrono::seconds(1));
    ASSERT_TRUE(held) << held.error();
    ShellOptions options;
    options.data_dir = data_dir;
    bool served = false;
    std::string fatal;
    std::atomic<bool> waiting{false};
    std::atomic<bool> ended{false};
    std::atomic<Clock::rep> signalled{0};
    std::thread signaller;
    ShellHooks hooks;
    hooks.on_web_view_created = [&](WebKitWebView*, WebKitWebContext*) {
      // The window is up and setup() comes next, on this thread.
      signaller = std::thread([&] {
        // Waiting once the start-up holds the lock file open beside this test's descriptor.
        waiting = testing::wait_until_open(::getpid(), lock_path, 2, std::chrono::seconds(60));
        signalled = Clock::now().time_since_epoch().count();
        way.exit();
        // A wait the exit does not end ends when the lock is let go, failing the test
        // instead of hanging it for the lock's ten minutes.
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!ended && Clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!ended) held->release();
      });
    };
    hooks.on_serving = [&](GtkWindow* window, WebKitWebView*, ShellHost&) {
      served = true;
      gtk_window_close(window);
    };
    hooks.on_fatal = [&](GtkDialog* dialog, const std::string& text) {
      fatal = text;
      gtk_dialog_response(dialog, GTK_RESPONSE_CLOSE);
    };
    const AppExit exit = run_app(options, hooks);
    const auto took = Clock::now() - Clock::time_point(Clock::duration(signalled.load()));
    ended = true;
    if (signaller.joinable()) signaller.join();
    EXPECT_TRUE(waiting) << "the start-up never came to wait for " << lock_path;
    std::cout << "the start-up ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after "
              << way.name << "\n";
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(exit.status, 0);
    EXPECT_FALSE(served);
    EXPECT_EQ(fatal, "");
    EXPECT_FALSE(fs::exists(data_dir / "quorvane.db"));
  }
}

TEST_F(WindowTest, ASetupFailureIsShownAndEndsWithAnError) {
  // A file stands where the data directory's parent should be: the database cannot be opened.
  touch(root_ / "data");
  ShellOptions options;
  options.data_dir = data_dir_;
  std::string shown;
  bool served = false;
  ShellHooks hooks;
  hooks.on_serving = [&](GtkWindow*, WebKitWebView*, ShellHost&) { served = true; };
  std::string held;
  hooks.on_fatal = [&](GtkDialog* dialog, const std::string& text) {
    shown = text;
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(dialog)));
    // The page has loaded behind the message, but its commands are held, never served.
    GtkWindow* window = gtk_window_get_transient_for(GTK_WINDOW(dialog));
    ASSERT_NE(window, nullptr);
    auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
    EXPECT_TRUE(spin_until(
        [&] { return run_in_page(view, "return typeof window.__QUORVANE__;") == "object"; }));
    held = run_in_page(view, R"(
      const call = window.__QUORVANE__.invoke('list_matters', {})
        .then(() => 'answered', (e) => 'rejected: ' + e);
      const wait = new Promise((resolve) => setTimeout(() => resolve('held'), 1500));
      return await Promise.race([call, wait]);)");
    gtk_dialog_response(dialog, GTK_RESPONSE_CLOSE);
  };
  EXPECT_EQ(run_app(options, hooks).status, 1);
  EXPECT_FALSE(served);
  EXPECT_TRUE(shown.starts_with("failed to open/migrate encrypted database: ")) << shown;
  EXPECT_EQ(held, "held");
}

TEST_F(WindowTest, AChosenFileWhoseNameIsNotUtf8IsRefusedNotImported) {
  // Two plain files in a folder with a Latin-1 name (GTK's own list hides a file with such a
  // name, but the desktop portal and a typed path hand it over): the whole choice is refused.
  const fs::path odd = root_ / "caf\xe9";
  fs::create_directories(odd);
  touch(odd / "one.txt");
  touch(odd / "two.txt");
  ShellOptions options;
  options.data_dir = data_dir_;
  std::string notice;
  std::string documents;
  ShellHooks hooks;
  hooks.on_serving = [&](GtkWindow* window, WebKitWebView* view, ShellHost&) {
    const auto text = [&] {
      return run_in_page(view, "return document.body ? document.body.innerText : '';");
    };
    ASSERT_TRUE(
        spin_until([&] { return text().find("Estate of R. Vellan") != std::string::npos; }));
    // As a user would: "+ Add" in the sidebar opens the dialog for the selected matter.
    EXPECT_EQ(run_in_page(view, R"(
      const add = [...document.querySelectorAll('button')].find((b) => b.textContent === '+ Add');
      if (!add) return 'no add button';
      add.click();
      return 'clicked';)"),
              "clicked");
    GtkFileChooser* chooser = wait_for_file_chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_TRUE(choose_all_files_in(chooser, odd, 2));
    // The page shows the refusal where it shows a failed import.
    spin_until([&] {
      notice =
          run_in_page(view, "return document.querySelector('[role=alert] span')?.innerText ?? '';");
      return !notice.empty();
    });
    documents = run_in_page(view, R"(
      const matters = await window.__QUORVANE__.invoke('list_matters', {});
      const docs = await window.__QUORVANE__.invoke('list_documents', {matterId: matters[0].id});
      return JSON.stringify(docs);)");
    gtk_window_close(window);
  };
  EXPECT_EQ(run_app(options, hooks).status, 0);
  EXPECT_EQ(notice, "Quorvane cannot use \u201c" + (root_ / "caf\ufffd" / "one.txt").string() +
                        "\u201d: its name is not valid UTF-8. Rename the file or folder and "
                        "choose it again.");
  EXPECT_EQ(documents, "[]");
}

// Last in this file: the command it leaves running ends only after the test.
TEST_F(WindowTest, AStopSignalDoesNotWaitForARunningCommand) {
  ShellOptions options;
  options.data_dir = data_dir_;
  bool exit_handled = false;
  std::string sent;
  std::unique_ptr<testing::FrozenSecretService> frozen;
  Clock::time_point signalled;
  ShellHooks hooks;
  hooks.on_serving = [&](GtkWindow*, WebKitWebView* view, ShellHost&) {
    // Once the page has settled (its first commands, which read the keychain on this
    // thread, are answered), the keychain stops answering; saving an API key then waits in
    // it on its command's thread (the keychain's own limit is a minute).
    ASSERT_TRUE(spin_until([&] {
      return run_in_page(view, "return document.body ? document.body.innerText : '';")
                 .find("Tallard v. Meridian") != std::string::npos;
    }));
    // The list shows before the page's last first-load reads have left the keychain: give
    // them a moment, or the freeze catches one of them on this thread.
    spin_for(std::chrono::milliseconds(500));
    frozen = std::make_unique<testing::FrozenSecretService>();
    ASSERT_TRUE(frozen->frozen()) << "no process owns org.freedesktop.secrets";
    const testing::SecretServiceCalls calls;
    EXPECT_TRUE(calls.watching()) << calls.why();
    sent = run_in_page(view, R"(
      window.__QUORVANE__.invoke("save_settings", { input: {
        ollamaUrl: "http://127.0.0.1:11434", genModel: "g", embedModel: "e",
        cloudEnabled: false, cloudProvider: "anthropic", claudeModel: "c",
        openaiModel: "o", googleModel: "gm", claudeApiKey: "sk-ant-stuck" } }).catch(() => {});
      return "sent";)");
    // The signal comes either way, so a failure here cannot leave the window running.
    EXPECT_TRUE(spin_until([&] { return calls.count() > 0; }))
        << "the command never reached the keychain";
    signalled = Clock::now();
    std::raise(SIGTERM);
  };
  hooks.on_exit_request = [&] { exit_handled = true; };
  const AppExit exit = run_app(options, hooks);
  // The exit's grace and its wait for the database lock take about 3 s; waiting for the
  // keychain call would take its minute.
  EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(30));
  EXPECT_EQ(sent, "sent");
  EXPECT_EQ(exit.status, 0);
  EXPECT_TRUE(exit.commands_left);
  EXPECT_TRUE(exit_handled);
  // The keychain answers again, and the command left behind ends before this program does
  // (a real run ends the process at once instead).
  frozen.reset();
  spin_for(std::chrono::seconds(1));
}

}  // namespace
}  // namespace quorvane

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  constexpr int kSkipped = 77;  // the ctest SKIP_RETURN_CODE
  if (quorvane::embedded_asset_count() == 0) {
    // On CI a missing interface is a broken build, not a reason to skip: the run must not
    // pass without the window ever being shown.
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") {
      std::cout << "failed: CI=true but the interface (ui/dist) was not built into this program\n";
      return 1;
    }
    std::cout << "skipped: the interface (ui/dist) was not built into this program\n";
    return kSkipped;
  }
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    std::cout << "skipped: no display (run inside scripts/with-session.sh)\n";
    return kSkipped;
  }
  // A local model server answers at the default server address, so the page opens on its main
  // layout rather than the engine setup screen.
  quorvane::testing::OllamaStandin local_server;
  if (!local_server.start()) {
    std::cout << "failed: the local model server stand-in did not start\n";
    return 1;
  }
  ::setenv("OLLAMA_URL", local_server.url().c_str(), 1);
  return RUN_ALL_TESTS();
}
