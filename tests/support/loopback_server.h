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
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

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

// A loopback port nothing listens on: bound once to learn a free number, then closed.
inline int closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace quorvane::testing
