#include "shell/main_thread.h"

#include <glib.h>

namespace quorvane {

namespace {

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void run_on_main_thread(std::function<void()> task) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context)) {
    task();
    return;
  }
  // Always through a source, never g_main_context_invoke: that would run the task right here
  // on a worker whenever the context happens to be free (between a test's iterations, or
  // after the loop has ended), and the task calls GTK and WebKit.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, new std::function<void()>(std::move(task)), free_task);
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace quorvane
