// quorvane-release-standin: the engine release downloads as a program of their own, for
// browser runs of the first-run setup. It serves, on 127.0.0.1 at a free port, a release
// archive holding ENGINE_BINARY at bin/ollama (with the archive's checksum list beside it),
// prints "serving <base url>" once ready (the value of the host's --release-base) and ends
// on SIGTERM or SIGINT, or when the process that started it ends.
//
//   quorvane-release-standin ENGINE_BINARY [--download-ms N]
//
// --download-ms N spreads the archive over about N milliseconds (in kDownloadPieces pieces
// with a pause between them), so the page has time to show the download's progress.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>

#include <charconv>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "release_standin.h"

namespace {

constexpr std::size_t kDownloadPieces = 25;

int usage(const std::string& why) {
  std::cerr << "quorvane-release-standin: " << why
            << "\nusage: quorvane-release-standin ENGINE_BINARY [--download-ms N]\n";
  return 2;
}

std::optional<int> parse_ms(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 600'000) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::string engine_binary;
  int download_ms = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--download-ms" && i + 1 < argc) {
      const auto ms = parse_ms(argv[++i]);
      if (!ms) return usage("--download-ms needs a whole number of milliseconds");
      download_ms = *ms;
    } else if (engine_binary.empty() && !arg.starts_with("--")) {
      engine_binary = arg;
    } else {
      return usage("unknown or malformed argument " + std::string(arg));
    }
  }
  if (engine_binary.empty()) return usage("ENGINE_BINARY is missing");

  // A test that dies must not leave its server behind.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The signals are taken by sigwait below, on this thread, so stopping runs outside a
  // handler; the server's threads inherit the blocked set.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::string executable = quorvane::testing::read_file_bytes(engine_binary);
  if (executable.empty()) return usage("cannot read " + engine_binary);
  quorvane::testing::ReleaseStandin::Behaviour behaviour;
  behaviour.archive = quorvane::testing::build_engine_archive(executable);
  if (behaviour.archive.empty()) return usage("cannot build the release archive");
  if (download_ms > 0) {
    behaviour.chunk_size = (behaviour.archive.size() + kDownloadPieces - 1) / kDownloadPieces;
    behaviour.chunk_pause = std::chrono::milliseconds(download_ms / (kDownloadPieces - 1));
  }

  quorvane::testing::ReleaseStandin standin(std::move(behaviour));
  if (standin.base_url().ends_with(":-1")) return usage("cannot listen on 127.0.0.1");
  std::cout << "serving " << standin.base_url() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
