// A cpp-httplib server on 127.0.0.1 at a free port, serving on its own thread for the life of
// the object. Handlers that wait on purpose (stalls, slow streams) wait through `hold_for`,
// which the destructor cuts short, so a stalled handler never keeps a test from ending. A test
// can also act when a given request arrives (act_at), instead of polling for it.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "arrival_action.h"

namespace quorvane::testing {

class LoopbackServer {
 public:
  // `threads`: requests served at once (stalled ones included).
  explicit LoopbackServer(std::size_t threads = 16) {
    server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() { stop(); }

  httplib::Server& server() { return server_; }

  // Binds (a free port when `port` is 0) and starts serving; routes must be set before. False
  // when the port could not be bound.
  bool start(int port = 0, const std::string& host = "127.0.0.1") {
    if (port == 0) {
      port_ = server_.bind_to_any_port(host);
    } else {
      port_ = server_.bind_to_port(host, port) ? port : -1;
    }
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so stopping must wait for it.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }

  // Releases every held handler, then stops serving and joins the thread.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    released_.notify_all();
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Runs `action` when the n-th request on `path` from now arrives (see ArrivalAction); the
  // handlers report each arrival through arrived(). One action at a time.
  [[nodiscard]] ArmedAction act_at(std::string path, int n, std::function<void()> action) {
    arrival_.arm(std::move(path), n, std::move(action));
    return ArmedAction(arrival_);
  }
  void arrived(const std::string& path) { arrival_.arrived(path); }

  // Waits `duration` or until the server stops; false when it stopped first.
  bool hold_for(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !released_.wait_for(lock, duration, [this] { return stopping_; });
  }
  // Waits until the server stops (a request that is never answered).
  void hold_forever() {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return stopping_; });
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  ArrivalAction arrival_;
};

// A port on 127.0.0.1 that nothing listens on, for a server started on it later or as an
// address that refuses connections. It lies outside the kernel's ephemeral range
// (/proc/sys/net/ipv4/ip_local_port_range), where every outgoing connection and every server
// bound to port 0 takes its port, so none of them can take this one meanwhile; and it was free
// when chosen (a bind succeeded). The search starts at a random port, so that test programs
// running at once rarely pick the same one. Any thread.
inline int unused_loopback_port() {
  int first = 32768;  // the kernel's default range
  int last = 60999;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    int high = 0;
    if (range >> low >> high && low <= high) {
      first = low;
      last = high;
    }
  }
  // Below 1024 needs privileges the tests may not have.
  std::vector<int> candidates;
  for (int port = 1024; port <= 65535; ++port) {
    if (port < first || port > last) candidates.push_back(port);
  }
  if (candidates.empty()) return -1;
  static std::mutex mutex;
  static std::mt19937 random(std::random_device{}());
  std::size_t start = 0;
  {
    std::lock_guard lock(mutex);
    start = std::uniform_int_distribution<std::size_t>(0, candidates.size() - 1)(random);
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const int port = candidates[(start + i) % candidates.size()];
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    if (free) return port;
  }
  return -1;
}

}  // namespace quorvane::testing
