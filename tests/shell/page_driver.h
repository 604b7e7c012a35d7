// Driving the real window's page from a test program on the main thread: run the GTK main
// loop until something holds, and run script in the page and read its answer.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "shell/gobject_ptr.h"

namespace quorvane::testing {

// Runs the main loop until `done` holds or `timeout` passes; true when it held.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline void spin_for(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  spin_until([&] { return std::chrono::steady_clock::now() >= until; },
             duration + std::chrono::seconds(1));
}

// Runs `body` as the body of an async function in the page and gives its awaited result: a
// string as it is, any other value as JSON text, "<error: ...>" when it threw, the view
// refused or no answer came within `timeout`.
inline std::string run_in_page(WebKitWebView* view, const std::string& body,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  struct Outcome {
    bool done = false;
    std::string text;
  };
  // Shared with the callback, which may still come after a timeout.
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> keep(
            static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome& out = **keep;
        GError* raw = nullptr;
        auto value = adopt_gobject(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw));
        GErrorPtr error(raw);
        if (!value) {
          out.text = std::string("<error: ") + (error ? error->message : "?") + ">";
        } else if (jsc_value_is_string(value.get())) {
          GCharPtr text(jsc_value_to_string(value.get()));
          out.text = text.get();
        } else {
          GCharPtr text(jsc_value_to_json(value.get(), 0));
          out.text = text ? text.get() : "undefined";
        }
        out.done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  if (!spin_until([&] { return outcome->done; }, timeout)) return "<error: no answer>";
  return outcome->text;
}

// Saves a PNG of what the web view shows; false when the snapshot or the file failed or no
// snapshot came within `timeout`.
inline bool save_snapshot(WebKitWebView* view, const std::filesystem::path& png,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  struct Outcome {
    bool done = false;
    bool saved = false;
    std::string path;
  };
  auto outcome = std::make_shared<Outcome>(Outcome{false, false, png.string()});
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> keep(
            static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome& out = **keep;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (surface != nullptr) {
          out.saved = cairo_surface_write_to_png(surface, out.path.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        out.done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  return spin_until([&] { return outcome->done; }, timeout) && outcome->saved;
}

}  // namespace quorvane::testing
