// quorvane-testhost: the application's start-up and commands without a window, served over
// HTTP on 127.0.0.1 for tests and browser end-to-end runs (see host_server.h).
//
//   quorvane-testhost --data-dir DIR [--port N] [--keychain memory] [--cloud-base URL]
//
// When ready it prints one line, "listening http://127.0.0.1:PORT token=TOKEN", on standard
// output. SIGTERM or SIGINT runs the same exit handling as the window's exit request.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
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
};

constexpr const char* kUsage =
    "usage: quorvane-testhost --data-dir DIR [--port N] [--keychain memory] [--cloud-base URL]\n";

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--data-dir" && has_value) {
      options.data_dir = argv[++i];
    } else if (arg == "--port" && has_value) {
      const std::string_view value = argv[++i];
      const auto [end, error] =
          std::from_chars(value.data(), value.data() + value.size(), options.port);
      if (error != std::errc() || end != value.data() + value.size() || options.port < 0 ||
          options.port > 65535) {
        return std::nullopt;
      }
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

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // A test that dies must not leave its host behind: the host ends with the one that started it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);

  // Every thread started from here on inherits the blocked signals; only sigwait below
  // receives them.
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
  quorvane::App app(server, app_options);
  if (auto setup = app.setup(); !setup) {
    std::fprintf(stderr, "quorvane-testhost: %s\n", setup.error().c_str());
    return 1;
  }
  server.attach(app);
  auto port = server.bind(options->port);
  if (!port) {
    std::fprintf(stderr, "quorvane-testhost: %s\n", port.error().c_str());
    return 1;
  }
  std::printf("listening http://127.0.0.1:%d token=%s\n", *port, server.token().c_str());
  std::fflush(stdout);

  std::thread serving([&server] {
    if (!server.serve()) {
      std::fputs("quorvane-testhost: serving failed\n", stderr);
      // Wake the main thread so the process still ends through the exit handling.
      ::kill(::getpid(), SIGTERM);
    }
  });

  int received = 0;
  sigwait(&exit_signals, &received);
  server.stop();
  serving.join();
  server.handle_exit_request();
  return 0;
}
