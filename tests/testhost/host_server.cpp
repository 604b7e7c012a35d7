#include "host_server.h"

#include <httplib.h>
#include <sys/random.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/hex.h"
#include "common/json.h"
#include "lib/dispatcher.h"
#include "lib/embedded_assets.h"

namespace quorvane {

namespace {

constexpr const char* kJson = "application/json";

// How long the host waits for each read or write of a request or response.
constexpr std::chrono::seconds kReadTimeout{5};
// How long an event stream may stay silent before a comment keeps it alive: well under the
// one-second read limit of the test clients, so they never give up on a quiet stream.
constexpr std::chrono::milliseconds kKeepAliveInterval{500};
// The largest request body: far above any command's arguments, far below memory's end.
constexpr std::size_t kMaxRequestBytes = 64u << 20;

// Runs each connection on a thread of its own. shutdown() waits for all of them; each ends
// within the read time limit once the server has stopped (idle ones within the keep-alive
// limit).
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> connection) override {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    try {
      std::thread([this, connection = std::move(connection)]() mutable {
        {
          auto serve = std::move(connection);
          serve();
        }
        finished();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: serve it here rather than drop the socket it owns.
      connection();
      finished();
    }
  }
  void shutdown() override {
    std::unique_lock lock(mutex_);
    all_done_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  void finished() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) all_done_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable all_done_;
  std::size_t running_ = 0;
};

// The page's bridge object, mapped onto this server's endpoints. "__TOKEN__" is replaced by
// the access token when the page is served.
constexpr std::string_view kBridgeScript = R"js(
(() => {
  const auth = { Authorization: "Bearer __TOKEN__" };

  async function invoke(command, args) {
    const response = await fetch("/invoke/" + encodeURIComponent(command), {
      method: "POST",
      headers: { ...auth, "Content-Type": "application/json" },
      body: JSON.stringify(args ?? {}),
    });
    const text = await response.text();
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      value = text;
    }
    if (response.ok) return value;
    throw typeof value === "string" ? value : text;
  }

  // One event stream for every subscription; a dropped stream is opened again.
  const subscriptions = new Map();
  let streamReady = null;

  function deliver(frame) {
    let name = "message";
    const data = [];
    for (const line of frame.split("\n")) {
      if (line.startsWith("event:")) name = line.slice(6).trim();
      else if (line.startsWith("data:")) data.push(line.slice(5).replace(/^ /, ""));
    }
    if (data.length === 0) return;
    let payload;
    try {
      payload = JSON.parse(data.join("\n"));
    } catch {
      return;
    }
    for (const entry of [...(subscriptions.get(name) ?? [])]) entry.callback(payload);
  }

  function openStream() {
    streamReady = fetch("/events", { headers: auth }).then((response) => {
      if (!response.ok || !response.body) throw new Error("event stream refused");
      const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
      let buffer = "";
      (async () => {
        try {
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            buffer += value;
            let end;
            while ((end = buffer.indexOf("\n\n")) >= 0) {
              deliver(buffer.slice(0, end));
              buffer = buffer.slice(end + 2);
            }
          }
        } catch {}
        streamReady = null;
      })();
    });
    streamReady.catch(() => { streamReady = null; });
    return streamReady;
  }

  async function listen(event, callback) {
    await (streamReady ?? openStream());
    const entry = { callback };
    if (!subscriptions.has(event)) subscriptions.set(event, new Set());
    subscriptions.get(event).add(entry);
    return () => { subscriptions.get(event)?.delete(entry); };
  }

  Object.defineProperty(window, "__QUORVANE__", {
    value: Object.freeze({ invoke, listen }),
    writable: false,
    configurable: false,
  });
})();
)js";

std::string json_string(const std::string& text) {
  auto quoted = to_json_text(Json(text));
  // Only invalid UTF-8 fails; the replacement keeps the reply a JSON string all the same.
  return quoted ? *quoted : std::string("\"(error text is not valid UTF-8)\"");
}

void answer(httplib::Response& response, bool ok, const std::string& text) {
  response.status = ok ? 200 : 400;
  response.set_content(ok ? text : json_string(text), kJson);
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string sse_frame(const std::string& name, const std::string& payload) {
  std::string frame = "event: " + name + "\n";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = payload.find('\n', start);
    frame += "data: " + payload.substr(start, end - start) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return frame + "\n";
}

// The page with the bridge script placed before every script of its own.
std::string with_bridge(std::string page, const std::string& token) {
  std::string script(kBridgeScript);
  script.replace(script.find("__TOKEN__"), 9, token);
  const std::string tag = "<script>" + script + "</script>";
  std::size_t at = page.find("<head>");
  at = at == std::string::npos ? 0 : at + 6;
  page.insert(at, tag);
  return page;
}

}  // namespace

std::string new_access_token() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  return lower_hex(bytes);
}

TestHostServer::TestHostServer(const std::filesystem::path& data_dir, std::string token)
    : data_dir_(std::filesystem::absolute(data_dir)),
      token_(std::move(token)),
      server_(std::make_unique<httplib::Server>()) {
  // One thread per connection: an open event stream, a slow client or an idle keep-alive
  // connection never makes another connection wait for a free worker.
  server_->new_task_queue = [] { return new ThreadPerConnection(); };
  server_->set_keep_alive_timeout(1);
  server_->set_read_timeout(kReadTimeout);
  server_->set_write_timeout(kReadTimeout);
  server_->set_payload_max_length(kMaxRequestBytes);
  // The token is checked as soon as the head has arrived, before any body is read: a
  // request without it costs a 401 and nothing more.
  server_->set_expect_100_continue_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        if (needs_token(req) && !authorized(req)) return res.status = 401;
        return 100;
      });
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!needs_token(req) || authorized(req)) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 401;
    // The body was never read, so the connection cannot carry another request.
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
  server_->Post(R"(/invoke/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    handle_invoke(req, res);
  });
  server_->Get("/events",
               [this](const httplib::Request&, httplib::Response& res) { handle_events(res); });
  server_->Post("/dialog", [this](const httplib::Request& req, httplib::Response& res) {
    handle_dialog(req, res);
  });
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    handle_page(req, res);
  });
}

TestHostServer::~TestHostServer() {
  stop();
}

Result<std::filesystem::path> TestHostServer::app_data_dir() {
  return data_dir_;
}

void TestHostServer::emit_event(const std::string& name, const std::string& payload_json) {
  std::lock_guard lock(state_mutex_);
  for (const auto& subscriber : subscribers_) {
    std::lock_guard queue_lock(subscriber->mutex);
    subscriber->events.push(name, payload_json);
    subscriber->ready.notify_one();
  }
}

void TestHostServer::attach(App& app) {
  app_ = &app;
}

Result<int> TestHostServer::bind(int port) {
  if (port == 0) {
    const int bound = server_->bind_to_any_port("127.0.0.1");
    if (bound <= 0) return fail("cannot bind a port on 127.0.0.1");
    return bound;
  }
  if (!server_->bind_to_port("127.0.0.1", port)) {
    return fail("cannot bind 127.0.0.1:" + std::to_string(port));
  }
  return port;
}

bool TestHostServer::serve() {
  serving_ = true;
  bool served = true;
  if (!stopping_) served = server_->listen_after_bind();
  served_ = true;
  return served;
}

void TestHostServer::stop() {
  {
    stopping_ = true;
    std::lock_guard lock(state_mutex_);
    for (const auto& subscriber : subscribers_) {
      std::lock_guard queue_lock(subscriber->mutex);
      subscriber->ready.notify_all();
    }
  }
  // The server ignores a stop that comes before its accept loop has begun, so it is
  // repeated until serve() has returned.
  while (serving_ && !served_) {
    server_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void TestHostServer::handle_exit_request() {
  std::lock_guard main_thread(main_thread_);
  if (app_ != nullptr) app_->handle_exit_request();
}

bool TestHostServer::needs_token(const httplib::Request& request) {
  // Only the interface's files are public, and only to read: everything else, and anything
  // that carries a body, needs the token.
  const bool reads = request.method == "GET" || request.method == "HEAD";
  const bool has_body =
      request.has_header("Transfer-Encoding") ||
      (request.has_header("Content-Length") && request.get_header_value("Content-Length") != "0");
  return !reads || has_body || request.path == "/events";
}

bool TestHostServer::authorized(const httplib::Request& request) const {
  const std::string header = request.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (header.rfind(kBearer, 0) != 0) return false;
  return same_secret(std::string_view(header).substr(kBearer.size()), token_);
}

void TestHostServer::handle_invoke(const httplib::Request& request, httplib::Response& response) {
  const std::string command = request.matches[1];
  if (auto handled = plugin_command(command, request.body)) {
    if (*handled) {
      answer(response, true, **handled);
    } else {
      answer(response, false, handled->error());
    }
    return;
  }
  if (app_ == nullptr) {
    answer(response, false, command_not_found_text(command));
    return;
  }
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto reply = promise->get_future();
  {
    std::lock_guard main_thread(main_thread_);
    app_->dispatch(command, request.body, [promise](bool ok, std::string text) {
      promise->set_value({ok, std::move(text)});
    });
  }
  // A command may run for minutes (or never end, on a keychain that does not answer): the
  // wait gives up when the host stops, so stopping never waits on a command.
  while (reply.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (stopping()) {
      response.status = 503;
      response.set_content(json_string(std::string(kClosingText)), kJson);
      return;
    }
  }
  auto [ok, text] = reply.get();
  answer(response, ok, text);
}

std::optional<Result<std::string>> TestHostServer::plugin_command(const std::string& command,
                                                                  const std::string& args_json) {
  if (command == "dialog.open") {
    bool multiple = false;
    if (auto args = parse_json(args_json); args && args->is_object()) {
      if (auto reader = ObjectReader::of(*args)) {
        multiple = reader->optional<bool>("multiple", false).value_or(false);
      }
    }
    std::optional<std::vector<std::string>> paths;
    {
      std::lock_guard lock(state_mutex_);
      paths = std::exchange(next_open_, std::nullopt);
    }
    Json result(nullptr);
    if (paths && !paths->empty()) {
      if (multiple) {
        result = Json(*paths);
      } else {
        result = Json(paths->front());
      }
    }
    return to_json_text(result);
  }
  if (command == "dialog.save") {
    std::optional<std::string> path;
    {
      std::lock_guard lock(state_mutex_);
      path = std::exchange(next_save_, std::nullopt);
    }
    return to_json_text(path ? Json(*path) : Json(nullptr));
  }
  if (command == "opener.open_path") {
    // Nothing is opened without a desktop; the request is only noted.
    std::fprintf(stderr, "testhost: opener.open_path %s\n", args_json.c_str());
    return Result<std::string>(std::string("null"));
  }
  return std::nullopt;
}

void TestHostServer::handle_events(httplib::Response& response) {
  auto subscriber = std::make_shared<Subscriber>();
  {
    std::lock_guard lock(state_mutex_);
    if (stopping()) {
      response.status = 503;
      return;
    }
    subscribers_.insert(subscriber);
  }
  response.set_header("Cache-Control", "no-store");
  response.set_chunked_content_provider(
      "text/event-stream",
      [this, subscriber](std::size_t, httplib::DataSink& sink) {
        std::string frames;
        {
          std::unique_lock queue_lock(subscriber->mutex);
          if (!std::exchange(subscriber->greeted, true)) {
            frames = ": connected\n\n";
          } else {
            subscriber->ready.wait_for(queue_lock, kKeepAliveInterval,
                                       [&] { return !subscriber->events.empty() || stopping(); });
          }
          for (const auto& event : subscriber->events.take_all()) {
            frames += sse_frame(event.name, event.payload_json);
          }
        }
        if (frames.empty()) frames = ": keep-alive\n\n";
        if (!sink.write(frames.data(), frames.size())) return false;
        if (stopping()) {
          sink.done();
          return false;
        }
        return true;
      },
      [this, subscriber](bool) {
        std::lock_guard lock(state_mutex_);
        subscribers_.erase(subscriber);
      });
}

void TestHostServer::handle_dialog(const httplib::Request& request, httplib::Response& response) {
  auto args = parse_json(request.body);
  if (!args) return answer(response, false, args.error());
  auto reader = ObjectReader::of(*args);
  if (!reader) return answer(response, false, reader.error());
  auto open = reader->optional<std::optional<std::vector<std::string>>>("open", std::nullopt);
  if (!open) return answer(response, false, open.error());
  auto save = reader->optional<std::optional<std::string>>("save", std::nullopt);
  if (!save) return answer(response, false, save.error());
  {
    std::lock_guard lock(state_mutex_);
    next_open_ = std::move(*open);
    next_save_ = std::move(*save);
  }
  answer(response, true, "null");
}

void TestHostServer::handle_page(const httplib::Request& request, httplib::Response& response) {
  const bool is_page = request.path == "/" || request.path == "/index.html";
  if (!is_page) {
    auto asset = find_embedded_asset(request.path);
    if (!asset) {
      response.status = 404;
      return;
    }
    response.set_content(asset->body, asset->content_type);
    return;
  }
  if (!same_secret(request.get_param_value("token"), token_)) {
    response.status = 401;
    response.set_content("Open the address with ?token= as the test host printed it.\n",
                         "text/plain; charset=utf-8");
    return;
  }
  EmbeddedAsset page = find_embedded_asset("/index.html").value_or(interface_not_built_page());
  response.set_header("Cache-Control", "no-store");
  response.set_content(with_bridge(std::move(page.body), token_), page.content_type);
}

}  // namespace quorvane
