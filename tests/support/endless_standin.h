// A server on 127.0.0.1 whose replies never end: for each path a test names, a head with the
// chosen status and then body bytes as fast as the client takes them, either chunked with no
// length at all or under a Content-Length of a terabyte. Other paths answer a short fixed
// body. The server writes until the client hangs up (or the stand-in is destroyed), so it
// shows what a client keeps of a reply that has no end. Header-only; thread-safe once started.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "loopback_server.h"

namespace quorvane::testing {

class EndlessStandin {
 public:
  enum class Length {
    None,  // chunked, no Content-Length
    Huge,  // "Content-Length: 1099511627776"
  };

  EndlessStandin() {
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      handle(request, response);
    };
    server_.server().Get(".*", handler);
    server_.server().Post(".*", handler);
  }

  // Every later request to `path` (without query) answers `status` and an endless body.
  void endless(const std::string& path, int status, Length length) {
    std::lock_guard lock(mutex_);
    endless_[path] = {status, length};
  }
  // Every later request to `path` answers `status` with `body`.
  void fixed(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mutex_);
    fixed_[path] = {status, std::move(body)};
  }

  bool start() { return server_.start(); }
  // "http://127.0.0.1:<port>"
  std::string url() const { return server_.url(); }

 private:
  static constexpr std::uint64_t kHugeLength = std::uint64_t{1} << 40;

  void handle(const httplib::Request& request, httplib::Response& response) {
    std::unique_lock lock(mutex_);
    if (auto found = fixed_.find(request.path); found != fixed_.end()) {
      response.status = found->second.first;
      response.set_content(found->second.second, "application/octet-stream");
      return;
    }
    auto found = endless_.find(request.path);
    if (found == endless_.end()) {
      response.status = 404;
      response.set_content("{}", "application/json");
      return;
    }
    const auto [status, length] = found->second;
    lock.unlock();
    response.status = status;
    // A JSON-looking start, then filler that never closes it.
    auto provider = [this](std::size_t offset, httplib::DataSink& sink) {
      if (!server_.hold_for(std::chrono::milliseconds(0))) return false;  // stopping
      if (offset == 0) return sink.write(R"({"response":")", 13);
      return sink.write(block_.data(), block_.size());
    };
    if (length == Length::None) {
      response.set_chunked_content_provider(
          "application/json", [provider](std::size_t offset, httplib::DataSink& sink) {
            return provider(offset, sink);
          });
    } else {
      response.set_content_provider(
          static_cast<std::size_t>(kHugeLength), "application/json",
          [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            return provider(offset, sink);
          });
    }
  }

  const std::string block_ = std::string(64 * 1024, 'x');
  std::mutex mutex_;
  std::map<std::string, std::pair<int, Length>> endless_;
  std::map<std::string, std::pair<int, std::string>> fixed_;
  // Last, so it stops before the tables go away.
  LoopbackServer server_;
};

}  // namespace quorvane::testing
