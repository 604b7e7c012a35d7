// A stand-in for the local model server, for tests and benchmarks: it speaks the server's
// wire format on 127.0.0.1 ("/api/tags", "/api/embeddings", "/api/generate", "/api/pull")
// and can be told to fail in the ways a real server or network does.
//
// Its embeddings mean something: each word (lower-cased, split at anything that is not a
// letter or digit) adds ±1 to a few dimensions picked by a hash of the word, and the vector is
// scaled to length 1. Texts that share words point the same way, so ranking real passages
// against a question behaves sensibly, and the same text always gives the same vector.
//
// Its generation answer is, unless a fixed answer is set, "Stand-in answer from <model>."
// followed by " Sources: " and the source lines of the prompt ("[1] Source: a.pdf · excerpt
// 1", joined by "; ") when the prompt holds any; tests can thus see which passages went in.
//
// The switches may be changed at any time from any thread; a request reads them when it
// arrives. The standalone program (ollama_standin_main.cpp) exposes the same switches as
// command-line flags.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "arrival_action.h"

namespace quorvane::testing {

inline constexpr std::size_t kStandinDimensions = 768;

// The stand-in's embedding of `text` (all zeros for a text without words).
std::vector<float> standin_embedding(std::string_view text,
                                     std::size_t dimensions = kStandinDimensions);

// How one path answers; the defaults answer normally at once.
struct RouteSwitches {
  std::optional<int> status;           // answer with this status instead
  std::optional<std::string> body;     // answer with this raw body instead
  std::chrono::milliseconds delay{0};  // wait before the head
  bool stall = false;                  // never answer (until the stand-in stops)
  int stall_first = 0;  // only the next this many requests never answer; later ones do
};

// The pull stream: `chunks` are written as they are, one write each, each `pace` after the one
// before (the first `pace` after the head), and the last one `repeat_last` more times (a
// stream that never ends a line, or many small chunks); after that the stream ends, or with
// `stall_after` it stays open without a further byte, or with `repeat` it starts again from
// the first chunk, for as long as the client reads and the stand-in runs. A client that hangs
// up ends it too.
struct PullScript {
  std::vector<std::string> chunks;
  std::chrono::milliseconds pace{20};
  bool stall_after = false;
  std::size_t repeat_last = 0;
  bool repeat = false;
};

// An endless stream of "success" lines, as fast as the client reads them.
PullScript success_flood_pull_script();

// The default pull: a few progress lines and "success", each in a chunk of its own.
PullScript default_pull_script();

class OllamaStandin {
 public:
  // `threads`: requests served at once, stalled ones included.
  explicit OllamaStandin(std::size_t threads = 32);
  ~OllamaStandin();
  OllamaStandin(const OllamaStandin&) = delete;
  OllamaStandin& operator=(const OllamaStandin&) = delete;

  // Listens on 127.0.0.1 at a free port (port 0) or at `port`; false when it cannot bind.
  bool start(int port = 0, const std::string& host = "127.0.0.1");
  // Blocks serving until stop() (the standalone program).
  void run_until_stopped();
  // Releases stalled requests and stops serving. Idempotent.
  void stop();

  int port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"

  // Switches for one path ("/api/tags", "/api/embeddings", "/api/generate", "/api/pull").
  void set_route(const std::string& path, RouteSwitches switches);
  // The models the server has: an embedding or generation for any other model is answered
  // 404 with the server's "not found" error body. Empty (the default): every model is there.
  void set_models(std::set<std::string> models);
  void set_generate_answer(std::optional<std::string> answer);
  void set_pull_script(PullScript script);

  // Runs `action` when the n-th request on `path` from now arrives, before its switches are
  // read (switches the action sets apply to that request already): see ArrivalAction. Armed
  // for the life of the returned object.
  [[nodiscard]] ArmedAction act_at(std::string path, int n, std::function<void()> action);

  // Requests received on `path` so far, and the body of the last one.
  int request_count(const std::string& path) const;
  std::string last_body(const std::string& path) const;
  // Requests on `path` being served right now (stalled ones included).
  int in_flight(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::testing
