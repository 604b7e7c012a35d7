// A stand-in for an office HTTP proxy: a plain TCP listener on 127.0.0.1 at a free port that
// counts every connection it accepts and answers each with status 200 and the body "via
// proxy", remembering the request line. Counting connections rather than parsed requests
// means "nothing reached the proxy" holds even for a request it could not have read. Being on
// loopback itself, it lets a test send a request for any host name "through the proxy"
// without anything leaving the machine.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::testing {

class FakeProxy {
 public:
  FakeProxy() = default;
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;
  ~FakeProxy() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  // False when no port could be bound.
  bool start() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return false;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  // "http://127.0.0.1:<port>", the value a proxy variable takes.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }
  std::vector<std::string> request_lines() const {
    std::lock_guard lock(mutex_);
    return request_lines_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      answer(client);
      ::close(client);
    }
  }

  // Reads the head (at most 64 KiB, at most 5 s), then answers and lets the client go.
  void answer(int client) {
    timeval limit{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
      const ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    {
      std::lock_guard lock(mutex_);
      request_lines_.push_back(head.substr(0, head.find("\r\n")));
    }
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
        "Connection: close\r\n\r\nvia proxy";
    (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> request_lines_;
  std::thread thread_;
};

// Every environment variable that names a proxy or exempts hosts from one.
inline constexpr std::array<const char*, 8> kProxyEnvironmentVariables = {
    "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
    "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// For the life of the object, exactly one proxy variable is set (`name` to `value`) and every
// other one of kProxyEnvironmentVariables is unset; the previous values come back after.
// The environment is the process's: only for tests that make no requests on other threads.
class ScopedProxyEnvironment {
 public:
  ScopedProxyEnvironment(const char* name, const std::string& value) {
    for (std::size_t i = 0; i < kProxyEnvironmentVariables.size(); ++i) {
      const char* old = std::getenv(kProxyEnvironmentVariables[i]);
      if (old != nullptr) saved_[i] = old;
      ::unsetenv(kProxyEnvironmentVariables[i]);
    }
    ::setenv(name, value.c_str(), 1);
  }
  ScopedProxyEnvironment(const ScopedProxyEnvironment&) = delete;
  ScopedProxyEnvironment& operator=(const ScopedProxyEnvironment&) = delete;
  ~ScopedProxyEnvironment() {
    for (std::size_t i = 0; i < kProxyEnvironmentVariables.size(); ++i) {
      if (saved_[i]) {
        ::setenv(kProxyEnvironmentVariables[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kProxyEnvironmentVariables[i]);
      }
    }
  }

 private:
  std::array<std::optional<std::string>, kProxyEnvironmentVariables.size()> saved_;
};

}  // namespace quorvane::testing
