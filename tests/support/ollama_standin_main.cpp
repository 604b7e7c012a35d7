// quorvane-ollama-standin: the local model server stand-in as a program of its own, for test
// release archives and manual runs. It listens where the real server would: OLLAMA_HOST
// ("127.0.0.1:11434", "host", ":port" or with an "http://" prefix; default 127.0.0.1:11434).
// It prints "listening on <url>" once ready and ends on SIGTERM or SIGINT. Started as
// "serve" from a release's bin/ollama (as the engine manager starts the engine), it first
// loads the release's libraries like the real engine and ends with status 127 when any of
// them does not resolve to a file.
//
// Flags (each may repeat):
//   --models a,b            the models it has (default: every model)
//   --answer TEXT           the generation's fixed answer
//   --status PATH=CODE      answer PATH with CODE
//   --body PATH=TEXT        answer PATH with the raw body TEXT
//   --delay PATH=MS         wait MS before answering PATH
//   --stall PATH            never answer PATH
//   --pull-pace MS          time between the pull stream's lines
//   --pull-stall            keep the pull stream open after its last line
//   --pull-flood            stream "success" lines without end, as fast as they are read
//
// Started as the engine it gets no flags; the environment can then still make it fail:
//   QUORVANE_STANDIN_PULL_ERROR=TEXT   every pull answers status 200, a "pulling manifest"
//                                      line and {"error":TEXT}, as the real server answers a
//                                      model name it cannot find
#include <signal.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ollama_standin.h"
#include "release_standin_layout.h"

namespace {

using quorvane::testing::OllamaStandin;
using quorvane::testing::RouteSwitches;

struct Address {
  std::string host = "127.0.0.1";
  int port = 11434;
};

bool parse_address(std::string text, Address& address) {
  if (text.starts_with("http://")) text = text.substr(7);
  while (!text.empty() && text.back() == '/') text.pop_back();
  const auto colon = text.rfind(':');
  const std::string host = colon == std::string::npos ? text : text.substr(0, colon);
  if (!host.empty()) address.host = host;
  if (colon != std::string::npos) {
    try {
      address.port = std::stoi(text.substr(colon + 1));
    } catch (...) {
      return false;
    }
  }
  return address.port >= 0 && address.port <= 65535;
}

// Splits "PATH=VALUE".
bool split_pair(const std::string& text, std::string& path, std::string& value) {
  const auto equals = text.find('=');
  if (equals == std::string::npos) return false;
  path = text.substr(0, equals);
  value = text.substr(equals + 1);
  return true;
}

// In a release (this program at <folder>/bin/ollama): the first of its libraries that does
// not resolve to a file, with the system's reason; "" when all do or when not in a release.
std::string missing_library() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || self.parent_path().filename() != "bin") return "";
  const auto release = self.parent_path().parent_path();
  for (const auto library : quorvane::testing::kEngineLibraries) {
    const auto path = release / library;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::string(library) + ": " + std::strerror(errno);
    if (!S_ISREG(info.st_mode)) return std::string(library) + ": not a file";
  }
  return "";
}

int usage(const std::string& why) {
  std::cerr << "quorvane-ollama-standin: " << why << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Address address;
  if (const char* host = std::getenv("OLLAMA_HOST"); host != nullptr && *host != '\0') {
    if (!parse_address(host, address)) return usage("OLLAMA_HOST is not host:port");
  }
  std::map<std::string, RouteSwitches> routes;
  std::set<std::string> models;
  std::optional<std::string> answer;
  auto pull = quorvane::testing::default_pull_script();
  if (const char* error = std::getenv("QUORVANE_STANDIN_PULL_ERROR"); error != nullptr) {
    pull.chunks = {"{\"status\":\"pulling manifest\"}\n",
                   nlohmann::json{{"error", error}}.dump() + "\n"};
  }
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string flag = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error(flag + " needs a value");
        return argv[++i];
      };
      std::string path;
      std::string value;
      if (flag == "serve" && i == 1) {
        // The real server's subcommand, as the engine manager starts it.
        if (const auto missing = missing_library(); !missing.empty()) {
          std::cerr << "quorvane-ollama-standin: cannot load " << missing << "\n";
          return 127;
        }
      } else if (flag == "--models") {
        std::string list = next();
        for (std::size_t start = 0; start <= list.size();) {
          auto comma = list.find(',', start);
          if (comma == std::string::npos) comma = list.size();
          if (comma > start) models.insert(list.substr(start, comma - start));
          start = comma + 1;
        }
      } else if (flag == "--answer") {
        answer = next();
      } else if (flag == "--status" && split_pair(next(), path, value)) {
        routes[path].status = std::stoi(value);
      } else if (flag == "--body" && split_pair(next(), path, value)) {
        routes[path].body = value;
      } else if (flag == "--delay" && split_pair(next(), path, value)) {
        routes[path].delay = std::chrono::milliseconds(std::stoi(value));
      } else if (flag == "--stall") {
        routes[next()].stall = true;
      } else if (flag == "--pull-pace") {
        pull.pace = std::chrono::milliseconds(std::stoi(next()));
      } else if (flag == "--pull-stall") {
        pull.stall_after = true;
      } else if (flag == "--pull-flood") {
        pull = quorvane::testing::success_flood_pull_script();
      } else {
        return usage("unknown or malformed flag " + flag);
      }
    }
  } catch (const std::exception& e) {
    return usage(e.what());
  }

  // The signals are taken by a thread of their own, so stopping runs outside a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  OllamaStandin standin(64);
  for (auto& [path, switches] : routes) standin.set_route(path, switches);
  standin.set_models(models);
  standin.set_generate_answer(answer);
  standin.set_pull_script(pull);
  if (!standin.start(address.port, address.host)) {
    return usage("cannot listen on " + address.host + ":" + std::to_string(address.port));
  }
  std::cout << "listening on http://" << address.host << ":" << standin.port() << std::endl;
  std::thread waiter([&] {
    int signal = 0;
    sigwait(&signals, &signal);
    standin.stop();
  });
  standin.run_until_stopped();
  waiter.join();
  return 0;
}
