// Hands work to the GTK main thread.
//
// GTK and WebKit may only be called from the thread that runs the default main context. Code
// on worker threads (asynchronous command replies, progress events) wraps its GTK/WebKit part
// in a task and posts it here.
#pragma once

#include <functional>

namespace quorvane {

// Runs `task` on the thread that runs the default GLib main context: at once when the caller
// is that thread and owns the context (inside the loop), otherwise from an idle source at a
// later iteration of the loop, in the order posted. A task posted when no loop runs any more
// never runs. Any thread.
void run_on_main_thread(std::function<void()> task);

}  // namespace quorvane
