// Hands work to the GTK main thread.
//
// GTK and WebKit may only be called from the thread that runs the default main context. Code
// on worker threads (asynchronous command replies, progress events) wraps its GTK/WebKit part
// in a task and posts it here.
#pragma once

#include <functional>

namespace quorvane {

// Runs `task` on the thread that owns the default GLib main context: at once when called
// from that thread while it owns the context, otherwise at the loop's next iteration. A task
// posted after the loop has ended never runs (it is freed when the process ends). Any thread.
void run_on_main_thread(std::function<void()> task);

}  // namespace quorvane
