// Talking to a running quorvane-testhost over real HTTP, as the page's bridge does: commands,
// dialog answers and the event stream.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"

namespace quorvane::testing {

struct HostReply {
  int status = 0;  // 0: no answer (the client's error text is in body)
  std::string body;
};

struct HostEvent {
  std::string name;
  std::string data;
};

class HostClient {
 public:
  HostClient() = default;
  // From the host's "listening http://127.0.0.1:PORT token=TOKEN" line; fails the test when
  // the line has another form.
  explicit HostClient(const std::string& listening_line) {
    std::smatch match;
    static const std::regex kLine(R"(listening http://127\.0\.0\.1:(\d+) token=([0-9a-f]{32}))");
    if (!std::regex_match(listening_line, match, kLine)) {
      ADD_FAILURE() << "unexpected listening line: " << listening_line;
      return;
    }
    port_ = std::stoi(match[1]);
    token_ = match[2];
  }

  int port() const { return port_; }
  const std::string& token() const { return token_; }

  httplib::Client client(int read_timeout_seconds = 30) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(read_timeout_seconds, 0);
    return c;
  }
  httplib::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }

  HostReply post(const std::string& path, const std::string& body,
                 int read_timeout_seconds = 30) const {
    auto result = client(read_timeout_seconds).Post(path, auth(), body, "application/json");
    if (!result) return {0, httplib::to_string(result.error())};
    return {result->status, result->body};
  }
  HostReply invoke(const std::string& command, const std::string& args = "{}",
                   int read_timeout_seconds = 30) const {
    return post("/invoke/" + command, args, read_timeout_seconds);
  }
  // The result of a command that must succeed (the test fails otherwise).
  Json ok(const std::string& command, const std::string& args = "{}",
          int read_timeout_seconds = 30) const {
    const HostReply reply = invoke(command, args, read_timeout_seconds);
    EXPECT_EQ(reply.status, 200) << command << ": " << reply.body;
    return reply.status == 200 ? Json::parse(reply.body) : Json();
  }
  // The error text of a command that must fail (a 400 with a JSON string).
  std::string refused(const std::string& command, const std::string& args = "{}",
                      int read_timeout_seconds = 30) const {
    const HostReply reply = invoke(command, args, read_timeout_seconds);
    EXPECT_EQ(reply.status, 400) << command << ": " << reply.body;
    return reply.status == 400 ? Json::parse(reply.body).get<std::string>() : std::string();
  }
  // The audit entries of one action, newest first (the newest 1,000 entries are looked at).
  std::vector<Json> audit_entries(const std::string& action) const {
    std::vector<Json> found;
    for (const auto& entry : ok("list_audit_log", R"({"limit":1000})")) {
      if (entry["action"] == action) found.push_back(entry);
    }
    return found;
  }
  // What the next open and save dialogs answer (nullopt: cancelled).
  void answer_dialogs(const std::optional<std::vector<std::string>>& open,
                      const std::optional<std::string>& save) const {
    Json body = Json::object();
    body["open"] = open ? Json(*open) : Json(nullptr);
    body["save"] = save ? Json(*save) : Json(nullptr);
    EXPECT_EQ(post("/dialog", body.dump()).status, 200);
  }

 private:
  int port_ = 0;
  std::string token_;
};

// Collects the host's server-sent events on a thread of its own from construction on.
class EventRecorder {
 public:
  explicit EventRecorder(const HostClient& host) : host_(host) {
    thread_ = std::thread([this] { run(); });
    // The stream is subscribed once its head has arrived.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return subscribed_; });
  }
  ~EventRecorder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  std::vector<HostEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until `done(events)` holds or `limit` passes; the events either way.
  template <class Pred>
  std::vector<HostEvent> wait_for(Pred done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return done(events_); });
    return events_;
  }

 private:
  void run() {
    auto c = host_.client(1);
    std::string buffer;
    while (!stop_) {
      c.Get(
          "/events", host_.auth(),
          [this](const httplib::Response&) {
            std::lock_guard lock(mutex_);
            subscribed_ = true;
            changed_.notify_all();
            return true;
          },
          [this, &buffer](const char* data, std::size_t size) {
            buffer.append(data, size);
            for (auto end = buffer.find("\n\n"); end != std::string::npos;
                 end = buffer.find("\n\n")) {
              parse_frame(buffer.substr(0, end));
              buffer.erase(0, end + 2);
            }
            return !stop_.load();
          });
    }
  }
  void parse_frame(const std::string& frame) {
    HostEvent event;
    std::size_t start = 0;
    while (start < frame.size()) {
      auto end = frame.find('\n', start);
      if (end == std::string::npos) end = frame.size();
      const std::string line = frame.substr(start, end - start);
      if (line.rfind("event: ", 0) == 0) event.name = line.substr(7);
      if (line.rfind("data: ", 0) == 0) event.data = line.substr(6);
      start = end + 1;
    }
    if (event.name.empty()) return;
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }

  HostClient host_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool subscribed_ = false;
  std::vector<HostEvent> events_;
};

}  // namespace quorvane::testing
