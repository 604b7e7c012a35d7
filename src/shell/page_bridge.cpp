#include "shell/page_bridge.h"

#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/event_queue.h"
#include "shell/asset_scheme.h"
#include "shell/gobject_ptr.h"
#include "shell/main_thread.h"

namespace quorvane {

namespace {

constexpr const char* kChannel = "quorvane";

// The page side of the bridge. It captures the message channel before the page's own
// scripts run, answers each invoke from the envelope {"ok":true,"value":...} or
// {"ok":false,"error":"text"}, and keeps the listeners out of the page's reach except
// through listen() and its unlisten function.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__QUORVANE__) return;
  const channel = window.webkit.messageHandlers.quorvane;
  const listeners = new Map();
  const textOf = (e) => (e instanceof Error ? e.message : String(e));
  const bridge = {
    invoke(command, args) {
      let sent;
      try {
        sent = channel.postMessage({ command: String(command), args: args === undefined ? {} : args });
      } catch (e) {
        return Promise.reject(textOf(e));
      }
      return sent.then(
        (envelope) => {
          const answer = JSON.parse(envelope);
          if (answer.ok) return answer.value;
          throw answer.error;
        },
        (e) => { throw textOf(e); });
    },
    listen(event, callback) {
      const name = String(event);
      const entry = { callback };
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(entry);
      return Promise.resolve(() => {
        const set = listeners.get(name);
        if (set) set.delete(entry);
      });
    },
  };
  Object.defineProperty(bridge, '__deliver', {
    value(name, payloadText) {
      const set = listeners.get(name);
      if (!set || set.size === 0) return;
      const payload = JSON.parse(payloadText);
      for (const entry of [...set]) {
        try { entry.callback(payload); } catch (e) { console.error(e); }
      }
    },
  });
  Object.defineProperty(window, '__QUORVANE__', {
    value: Object.freeze(bridge), writable: false, configurable: false, enumerable: false,
  });
})();)JS";

// A JSON string literal (also a JavaScript string literal) holding `text`; invalid UTF-8 is
// replaced rather than thrown on.
std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string envelope_of(bool ok, const std::string& text) {
  if (ok) return "{\"ok\":true,\"value\":" + (text.empty() ? std::string("null") : text) + "}";
  return "{\"ok\":false,\"error\":" + json_string(text) + "}";
}

// One page promise waiting for its answer. Holds WebKit references, which are only touched
// on the main thread: the answer is given there, and a reply dropped unanswered elsewhere is
// rejected and released there too.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    if (reply_ == nullptr) return;
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = std::exchange(context_, nullptr);
    run_on_main_thread([reply, context] {
      webkit_script_message_reply_return_error_message(reply,
                                                       "The command ended without an answer.");
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  // Main thread. Answers once; later calls are ignored.
  void answer(const std::string& envelope) {
    if (reply_ == nullptr) return;
    JSCValue* value = jsc_value_new_string(context_, envelope.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
    g_object_unref(std::exchange(context_, nullptr));
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

std::string string_property(JSCValue* object, const char* name) {
  auto value = adopt_gobject(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) return {};
  GCharPtr text(jsc_value_to_string(value.get()));
  return text ? std::string(text.get()) : std::string();
}

std::string json_property(JSCValue* object, const char* name) {
  auto value = adopt_gobject(jsc_value_object_get_property(object, name));
  if (!value) return "null";
  GCharPtr text(jsc_value_to_json(value.get(), 0));
  return text ? std::string(text.get()) : std::string("null");
}

}  // namespace

struct PageBridge::Shared {
  explicit Shared(WebKitWebView* view) { g_weak_ref_init(&view_ref, view); }
  ~Shared() { g_weak_ref_clear(&view_ref); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  // The view, or null once it is gone; the caller owns the returned reference.
  GObjectPtr<WebKitWebView> view() {
    return adopt_gobject(static_cast<WebKitWebView*>(g_weak_ref_get(&view_ref)));
  }

  // Queues one event; true when the caller must post a delivery to the main loop (none is
  // waiting there yet). Any thread.
  bool queue(const std::string& name, const std::string& payload_json) {
    std::lock_guard lock(events_mutex);
    events.push(name, payload_json);
    return !std::exchange(delivery_posted, true);
  }

  // Hands everything queued to the page's listeners. Main thread.
  void deliver() {
    std::vector<PendingEvent> taken;
    {
      std::lock_guard lock(events_mutex);
      taken = events.take_all();
      delivery_posted = false;
    }
    auto page = view();
    if (!page) return;
    for (const auto& event : taken) {
      const std::string script = "window.__QUORVANE__&&window.__QUORVANE__.__deliver(" +
                                 json_string(event.name) + "," + json_string(event.payload_json) +
                                 ");";
      webkit_web_view_evaluate_javascript(page.get(), script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  }

  GWeakRef view_ref;
  // Events waiting for the main loop: bounded, so a flood of progress reports costs one
  // main-loop source and a few dozen queued events, not one of each per report.
  std::mutex events_mutex;
  PendingEvents events;
  bool delivery_posted = false;
};

PageBridge::PageBridge(WebKitUserContentManager* manager, WebKitWebView* view,
                       CommandHandler handler)
    : shared_(std::make_shared<Shared>(view)),
      manager_(ref_gobject(manager)),
      handler_(std::move(handler)) {
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager_.get(), script);
  webkit_user_script_unref(script);
  const std::string signal = std::string("script-message-with-reply-received::") + kChannel;
  handler_id_ = g_signal_connect(manager_.get(), signal.c_str(), G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_.get(), kChannel,
                                                                         nullptr);
}

PageBridge::~PageBridge() {
  g_signal_handler_disconnect(manager_.get(), handler_id_);
  webkit_user_content_manager_unregister_script_message_handler(manager_.get(), kChannel);
}

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* message,
                                WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<PageBridge*>(self)->receive(message, reply);
  return TRUE;  // answered now or later through the reference taken in receive()
}

void PageBridge::receive(JSCValue* message, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  // Events a command sent before it answered reach the page before its answer: the page may
  // stop listening once the answer is in (the last "success" of a pull would be lost).
  CommandReply answer = [pending, shared = shared_](bool ok, std::string text) {
    run_on_main_thread([pending, shared, envelope = envelope_of(ok, text)] {
      shared->deliver();
      pending->answer(envelope);
    });
  };
  // Only the application's own page may call commands: a view that has somehow ended up on
  // another origin gets no access to the native side.
  auto view = shared_->view();
  const char* uri = view ? webkit_web_view_get_uri(view.get()) : nullptr;
  if (uri == nullptr || !is_app_uri(uri)) {
    answer(false, "Commands are only available to the application's own page.");
    return;
  }
  if (!jsc_value_is_object(message)) {
    answer(false, "A command call must be an object with `command` and `args`.");
    return;
  }
  Held call{string_property(message, "command"), json_property(message, "args"), std::move(answer)};
  if (!serving_) {
    held_.push_back(std::move(call));
    return;
  }
  handler_(call.command, call.args_json, std::move(call.reply));
}

void PageBridge::start_serving() {
  serving_ = true;
  while (!held_.empty()) {
    Held call = std::move(held_.front());
    held_.pop_front();
    handler_(call.command, call.args_json, std::move(call.reply));
  }
}

void PageBridge::emit_event(const std::string& name, const std::string& payload_json) {
  // One delivery at a time waits in the loop; what comes meanwhile joins the queue.
  if (shared_->queue(name, payload_json)) {
    run_on_main_thread([shared = shared_] { shared->deliver(); });
  }
}

}  // namespace quorvane
