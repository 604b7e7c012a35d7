// quorvane-testhost: the application's start-up and commands without a window, served over
// HTTP on 127.0.0.1 for tests and browser end-to-end runs (see host_server.h).
//
//   quorvane-testhost --data-dir DIR [--port N] [--keychain memory] [--cloud-base URL]
//                     [--release-base URL] [--engine-probe-pause-ms N]
//
// When ready it prints one line, "listening http://127.0.0.1:PORT token=TOKEN", on standard
// output. SIGTERM or SIGINT runs the same exit handling as the window's exit request, then
// prints "exit handled, N command(s) still running" and ends with status 0; commands still
// running after the exit's short grace are not waited for. A signal that comes during the
// start-up ends a wait for another process's start or for the database key's lock at once;
// the host then prints no "listening" line, only "exit handled, 0 command(s) still running",
// and ends with status 0 as well.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "credentials/memory_store.h"
#include "host_server.h"
#include "lib/app.h"

namespace {

struct Options {
  std::string data_dir;
  int port = 0;
  bool memory_keychain = false;
  std::string cloud_base;
  std::string release_base;
  int engine_probe_pause_ms = -1;  // -1: the application's own
};

constexpr const char* kUsage =
    "usage: quorvane-testhost --data-dir DIR [--port N] [--keychain memory] [--cloud-base URL]\n"
    "                         [--release-base URL] [--engine-probe-pause-ms N]\n";

// A whole decimal number from `min` to `max`.
std::optional<int> parse_int(std::string_view value, int min, int max) {
  int number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size() || number < min || number > max) {
    return std::nullopt;
  }
  return number;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--data-dir" && has_value) {
      options.data_dir = argv[++i];
    } else if (arg == "--port" && has_value) {
      const auto port = parse_int(argv[++i], 0, 65535);
      if (!port) return std::nullopt;
      options.port = *port;
    } else if (arg == "--release-base" && has_value) {
      options.release_base = argv[++i];
      if (options.release_base.empty()) return std::nullopt;
    } else if (arg == "--engine-probe-pause-ms" && has_value) {
      const auto pause = parse_int(argv[++i], 0, 60'000);
      if (!pause) return std::nullopt;
      options.engine_probe_pause_ms = *pause;
    } else if (arg == "--keychain" && has_value && std::string_view(argv[i + 1]) == "memory") {
      options.memory_keychain = true;
      ++i;
    } else if (arg == "--cloud-base" && has_value) {
      // Scheme and host (and port) only: the providers' paths are appended unchanged.
      options.cloud_base = argv[++i];
      if (options.cloud_base.empty()) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (options.data_dir.empty()) return std::nullopt;
  return options;
}

// Receives the exit signals for the whole run, from before the start-up, and wakes main, which
// takes the exit. Until the host serves, the signal also asks the App to stop at once, so a
// start-up that waits for a lock ends; from then on main alone takes the exit, as it always
// has (the server stops before the commands are told). The signals must be blocked in every
// thread.
class ExitSignal {
 public:
  ExitSignal(const sigset_t& signals, quorvane::App& app)
      : signals_(signals), thread_([this, &app] { receive(app); }) {}
  // Ends the receiving thread (with a signal of the set sent to it alone, when none came).
  ~ExitSignal() {
    ::pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  ExitSignal(const ExitSignal&) = delete;
  ExitSignal& operator=(const ExitSignal&) = delete;

  // The start-up is over: a signal from now on only wakes main.
  void serving() {
    std::lock_guard lock(mutex_);
    serving_ = true;
  }

  // Returns once an exit signal has come.
  void wait() {
    std::unique_lock lock(mutex_);
    came_.wait(lock, [this] { return received_; });
  }

 private:
  void receive(quorvane::App& app) {
    int signal = 0;
    sigwait(&signals_, &signal);
    std::lock_guard lock(mutex_);
    if (!serving_) app.request_stop();
    received_ = true;
    came_.notify_all();
  }

  const sigset_t signals_;
  std::mutex mutex_;
  std::condition_variable came_;
  bool serving_ = false;
  bool received_ = false;
  std::thread thread_;  // last: started once the members it uses are made
};

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // A test that dies must not leave its host behind: the host ends with the one that started it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);

  // Every thread started from here on inherits the blocked signals; only the exit signal's
  // sigwait receives them.
  sigset_t exit_signals;
  sigemptyset(&exit_signals);
  sigaddset(&exit_signals, SIGTERM);
  sigaddset(&exit_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &exit_signals, nullptr);

  quorvane::TestHostServer server(options->data_dir, quorvane::new_access_token());
  quorvane::AppOptions app_options;
  if (options->memory_keychain) {
    app_options.keychain = std::make_shared<quorvane::MemoryCredentialStore>();
  }
  app_options.cloud_base = options->cloud_base;
  app_options.release_base = options->release_base;
  if (options->engine_probe_pause_ms >= 0) {
    app_options.engine_probe_pause = std::chrono::milliseconds(options->engine_probe_pause_ms);
  }
  quorvane::App app(server, app_options);
  ExitSignal exit_signal(exit_signals, app);
  auto setup = app.setup();
  // A start-up cut short by the exit is no failure: the exit goes on as after any other.
  const bool cut_short = !setup && setup.error() == quorvane::kClosingText;
  if (!setup && !cut_short) {
    std::fprintf(stderr, "quorvane-testhost: %s\n", setup.error().c_str());
    return 1;
  }
  std::optional<std::thread> serving;
  if (!cut_short) {
    exit_signal.serving();
    server.attach(app);
    auto port = server.bind(options->port);
    if (!port) {
      std::fprintf(stderr, "quorvane-testhost: %s\n", port.error().c_str());
      return 1;
    }
    std::printf("listening http://127.0.0.1:%d token=%s\n", *port, server.token().c_str());
    std::fflush(stdout);

    serving.emplace([&server] {
      if (!server.serve()) {
        std::fputs("quorvane-testhost: serving failed\n", stderr);
        // Wake the exit signal's thread so the process still ends through the exit handling.
        ::kill(::getpid(), SIGTERM);
      }
    });
  }

  exit_signal.wait();
  if (serving) {
    server.stop();
    serving->join();
  }
  server.handle_exit_request();
  const std::size_t left = app.shutdown();
  std::printf("exit handled, %zu command(s) still running\n", left);
  std::fflush(stdout);
  std::fflush(stderr);
  // Commands still running use the App: it must not be destroyed under them.
  if (left > 0) ::_exit(0);
  return 0;
}
