// The bridge between the page and the native side: `window.__QUORVANE__`.
//
// A user script, injected into the top frame before any script of the page runs, defines
// `window.__QUORVANE__ = { invoke(command, args), listen(event, callback) }`. `invoke` posts
// {command, args} to the script message handler "quorvane" and gets a promise back; the
// native side answers it, now or later, with an envelope the script turns into a resolved
// value (the command's JSON result, parsed) or a rejection with the error text as a plain
// string. Events go the other way through `emit_event`: queued, then handed to the main loop,
// which evaluates a small script in the page that gives the parsed payload to each listener.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "shell/gobject_ptr.h"

namespace quorvane {

// Answers one page command exactly once: ok → `text` is the result's JSON text; !ok → `text`
// is the error text the page's promise is rejected with. May be called from any thread; the
// answer reaches the page through the main loop.
using CommandReply = std::function<void(bool ok, std::string text)>;

// Serves one page command: the name as the page sent it, the JSON text of its argument
// object, and the reply to answer. Called on the main thread.
using CommandHandler =
    std::function<void(const std::string& command, const std::string& args_json, CommandReply)>;

class PageBridge {
 public:
  // Installs the bridge script and the message handler on `manager`; `view` is the web view
  // that uses `manager` (held weakly: events for a view that is gone are dropped). Commands
  // are held back until `start_serving`. Main thread.
  PageBridge(WebKitUserContentManager* manager, WebKitWebView* view, CommandHandler handler);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // From now on commands go to the handler; those that arrived earlier go first, in the order
  // they came. Main thread.
  void start_serving();

  // Delivers one event to the page's listeners of `name`; `payload_json` is the payload's JSON
  // text. Events wait for the main loop in a bounded queue that keeps the newest report of
  // each kind (lib/event_queue.h), so a flood neither grows memory nor floods the loop.
  // Any thread; never blocks on the page; dropped when the page or the loop is gone.
  void emit_event(const std::string& name, const std::string& payload_json);

 private:
  struct Shared;
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  void receive(JSCValue* message, WebKitScriptMessageReply* reply);

  std::shared_ptr<Shared> shared_;
  GObjectPtr<WebKitUserContentManager> manager_;
  gulong handler_id_ = 0;
  CommandHandler handler_;
  bool serving_ = false;
  struct Held {
    std::string command;
    std::string args_json;
    CommandReply reply;
  };
  std::deque<Held> held_;
};

}  // namespace quorvane
