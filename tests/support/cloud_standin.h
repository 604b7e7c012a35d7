// A stand-in for the three cloud model services on 127.0.0.1 (a random port), speaking
// their wire formats on their real paths:
//   POST /v1/messages                              (Anthropic answers)
//   POST /v1/chat/completions                      (OpenAI answers)
//   POST /v1beta/models/<model>:generateContent    (Google answers)
//   GET  /v1/models, /v1beta/models                (the model lists of the key checks)
// Each path answers a valid reply holding kStandinAnswer until a test scripts another status
// and body for it; a reply can also wait before its head, stall after its head, or redirect. Every
// request is recorded (method, path with query, headers, body) so tests can check what a
// client sent. Thread-safe; the server runs on threads of its own until destruction.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "loopback_server.h"

namespace quorvane::testing {

inline constexpr const char* kStandinAnswer = "Stand-in answer";

struct StandinReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Waits this long before sending the head (cut short when the stand-in is destroyed).
  std::chrono::milliseconds head_delay{0};
  // Sends the head and the first half of the body, then waits until destruction (at most
  // 20 s) before the rest.
  bool stall_body = false;
  // Sent as the "Location" header when not empty (a redirect, with a 3xx status).
  std::string location{};
};

struct StandinRequest {
  std::string method;
  std::string target;  // the path with its query, as requested
  httplib::Headers headers;
  std::string body;

  // The value of a header (case-insensitive name), nullopt when absent.
  std::optional<std::string> header(const std::string& name) const;
};

class CloudStandin {
 public:
  CloudStandin();
  CloudStandin(const CloudStandin&) = delete;
  CloudStandin& operator=(const CloudStandin&) = delete;

  // "http://127.0.0.1:<port>", the base that replaces a provider's public one.
  std::string base() const { return server_.url(); }

  // The reply of every later request to `path` (without its query).
  void script(const std::string& path, StandinReply reply);

  // Runs `action` when the n-th request on `path` (without its query) from now arrives,
  // before its reply is chosen: see ArrivalAction. Armed for the life of the returned object.
  [[nodiscard]] ArmedAction act_at(std::string path, int n, std::function<void()> action) {
    return server_.act_at(std::move(path), n, std::move(action));
  }

  std::vector<StandinRequest> requests() const;
  // The last request recorded; fails the calling test when there is none.
  StandinRequest last_request() const;

 private:
  void handle(const httplib::Request& request, httplib::Response& response);
  StandinReply reply_for(const std::string& path) const;

  mutable std::mutex mutex_;
  std::map<std::string, StandinReply> scripted_;
  std::vector<StandinRequest> requests_;
  // Last, so it stops (and releases waiting handlers) before the scripts go away.
  LoopbackServer server_;
};

}  // namespace quorvane::testing
