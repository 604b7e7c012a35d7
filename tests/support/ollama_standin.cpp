#include "ollama_standin.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "loopback_server.h"

namespace quorvane::testing {

namespace {

using nlohmann::json;

// Mixes every byte of the word into a 64-bit value; standin_embedding derives the word's
// dimensions and signs from it.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

// Turns the neighbouring inputs hash, hash+1 and hash+2 into unrelated values, so a word's three
// picks land in unrelated dimensions with independent signs.
std::uint64_t mix(std::uint64_t x) {  // splitmix64's finaliser
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Every byte from 0x80 up counts as a word byte, so multi-byte UTF-8 letters stay inside a word;
// ASCII punctuation and whitespace split words.
bool is_word_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}

// The server treats a name without a tag as the ":latest" tag.
std::string full_model_name(const std::string& name) {
  // Lets "m" and "m:latest" compare equal while "m:8b" stays distinct.
  return name.find(':') == std::string::npos ? name + ":latest" : name;
}

// The source lines of a prompt: lines of the form "[n] Source: …".
std::vector<std::string> source_lines(std::string_view prompt) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The `<=` also visits a last line with no trailing newline; "[2] Source: b.pdf" is kept,
  // "Source: b.pdf" is not, since the line must start with "[".
  while (start <= prompt.size()) {
    std::size_t end = prompt.find('\n', start);
    if (end == std::string_view::npos) end = prompt.size();
    const std::string_view line = prompt.substr(start, end - start);
    if (line.starts_with("[") && line.find("] Source: ") != std::string_view::npos) {
      lines.emplace_back(line);
    }
    start = end + 1;
  }
  return lines;
}

}  // namespace

// Requires a nonzero `dimensions`, since it is used as a modulus. A repeated word adds its ±1s
// again, so frequency weighs in. For "Cat cat", with its three dimensions distinct, each gets ±2;
// the norm is sqrt(12), so each ends at about ±0.577. A text with no word bytes stays all zeros,
// as the norm check skips scaling.
std::vector<float> standin_embedding(std::string_view text, std::size_t dimensions) {
  std::vector<float> vector(dimensions, 0.0F);
  std::string word;
  auto add_word = [&] {
    if (word.empty()) return;
    const std::uint64_t hash = fnv1a(word);
    for (std::uint64_t k = 0; k < 3; ++k) {
      const std::uint64_t h = mix(hash + k);
      vector[h % dimensions] += (h >> 63) != 0 ? -1.0F : 1.0F;
    }
    word.clear();
  };
  for (unsigned char c : text) {
    if (is_word_byte(c)) {
      // Only ASCII capitals are folded, so "Cat" and "cat" share dimensions while bytes above 0x7F
      // are kept as they are.
      word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a')
                                          : static_cast<char>(c));
    } else {
      add_word();
    }
  }
  // Flushes a word that runs to the end of the text.
  add_word();
  double norm = 0;
  for (float v : vector) norm += static_cast<double>(v) * v;
  if (norm > 0) {
    const double scale = 1.0 / std::sqrt(norm);
    for (float& v : vector) v = static_cast<float>(v * scale);
  }
  return vector;
}

PullScript default_pull_script() {
  PullScript script;
  // Each chunk is one complete JSON line, so every write carries exactly one status; progress goes
  // from 250 to 1000 of a total of 1000.
  script.chunks = {
      "{\"status\":\"pulling manifest\"}\n",
      "{\"status\":\"pulling 970aa74c0a90\",\"digest\":\"sha256:970aa74c0a90\",\"total\":1000,"
      "\"completed\":250}\n",
      "{\"status\":\"pulling 970aa74c0a90\",\"digest\":\"sha256:970aa74c0a90\",\"total\":1000,"
      "\"completed\":1000}\n",
      "{\"status\":\"verifying sha256 digest\"}\n",
      "{\"status\":\"writing manifest\"}\n",
      "{\"status\":\"success\"}\n",
  };
  return script;
}

PullScript success_flood_pull_script() {
  std::string chunk;
  for (int line = 0; line < 200; ++line) chunk += "{\"status\":\"success\"}\n";
  PullScript script;
  script.chunks = {chunk};
  script.pace = std::chrono::milliseconds(0);
  script.repeat = true;
  return script;
}

// Per-path maps are keyed by the exact request path; the mutex is mutable so const readers such as
// has_model can lock it.
struct OllamaStandin::Impl {
  explicit Impl(std::size_t threads) : server(threads) {}

  LoopbackServer server;
  mutable std::mutex mutex;
  std::map<std::string, RouteSwitches> routes;
  std::set<std::string> models;
  std::optional<std::string> answer;
  PullScript pull = default_pull_script();
  std::map<std::string, int> counts;
  std::map<std::string, int> running;
  std::map<std::string, std::string> bodies;

  bool has_model(const std::string& name) const {
    std::lock_guard lock(mutex);
    // An empty model set admits any name; otherwise both names get ":latest" before comparing.
    if (models.empty()) return true;
    for (const auto& model : models) {
      if (full_model_name(model) == full_model_name(name)) return true;
    }
    return false;
  }

  static void not_found(httplib::Response& res, const std::string& model) {
    res.status = 404;
    res.set_content(
        json{{"error", "model \"" + model + "\" not found, try pulling it first"}}.dump(),
        "application/json");
  }

  struct ModelRequest {
    std::string model;
    std::string prompt;
  };

  // The "model" and "prompt" of an embedding or generation request; nullopt when the request
  // was answered here instead (400 for a malformed body, 404 for a model the server lacks).
  std::optional<ModelRequest> read_model_request(const httplib::Request& req,
                                                 httplib::Response& res) const {
    // Parsing without exceptions yields a discarded value for malformed JSON, which fails
    // is_object; an absent prompt is read as "".
    const json body = json::parse(req.body, nullptr, false);
    const bool valid = body.is_object() && body.contains("model") && body["model"].is_string() &&
                       (!body.contains("prompt") || body["prompt"].is_string());
    if (!valid) {
      res.status = 400;
      res.set_content("{\"error\":\"invalid request\"}", "application/json");
      return std::nullopt;
    }
    ModelRequest request{body["model"], body.value("prompt", "")};
    if (!has_model(request.model)) {
      not_found(res, request.model);
      return std::nullopt;
    }
    return request;
  }

  // Applies the path's switches; true when they answered the request (or it was released
  // from a stall) and the normal answer must not follow.
  bool apply_switches(const std::string& path, const httplib::Request& req,
                      httplib::Response& res) {
    // The count and last body are recorded for every request, including those the switches answer
    // or stall. The map's stall_first is lowered while the copy keeps the earlier value, so with
    // stall_first 2 the first two requests stall and the third is answered normally.
    RouteSwitches switches;
    {
      std::lock_guard lock(mutex);
      ++counts[path];
      bodies[path] = req.body;
      if (auto it = routes.find(path); it != routes.end()) {
        switches = it->second;
        if (it->second.stall_first > 0) --it->second.stall_first;
      }
    }
    if (switches.stall || switches.stall_first > 0) {
      // Returns only once stop() runs; the 503 then goes to a client that may already be gone.
      server.hold_forever();
      res.status = 503;
      return true;
    }
    if (switches.delay.count() > 0 && !server.hold_for(switches.delay)) {
      res.status = 503;
      return true;
    }
    // A status overrides everything after it; a body alone is sent with the response's default
    // status.
    if (switches.status) {
      res.status = *switches.status;
      res.set_content(switches.body.value_or("{\"error\":\"stand-in failure\"}"),
                      "application/json");
      return true;
    }
    if (switches.body) {
      res.set_content(*switches.body, "application/json");
      return true;
    }
    return false;
  }

  // Registers `handler` for POST or GET `path`, wrapped in the switches and the counters.
  template <class Handler>
  void route(bool post, const std::string& path, Handler handler) {
    // Path and handler are captured by value. in_flight rises before arrived(), so an arrival
    // action already sees this request as running; it falls when the handler returns, which for a
    // pull is once the stream's provider is set, not when the stream ends.
    auto wrapped = [this, path, handler](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        ++running[path];
      }
      server.arrived(path);
      if (!apply_switches(path, req, res)) handler(req, res);
      std::lock_guard lock(mutex);
      --running[path];
    };
    if (post) {
      server.server().Post(path, wrapped);
    } else {
      server.server().Get(path, wrapped);
    }
  }

  void install_routes() {
    route(false, "/api/tags", [this](const httplib::Request&, httplib::Response& res) {
      json list = json::array();
      std::lock_guard lock(mutex);
      // Lists the set's models under full names; with an empty set the list is empty although
      // every model is served.
      for (const auto& model : models) list.push_back({{"name", full_model_name(model)}});
      res.set_content(json{{"models", list}}.dump(), "application/json");
    });
    route(true, "/api/embeddings", [this](const httplib::Request& req, httplib::Response& res) {
      const auto request = read_model_request(req, res);
      if (!request) return;
      res.set_content(json{{"embedding", standin_embedding(request->prompt)}}.dump(),
                      "application/json");
    });
    route(true, "/api/generate", [this](const httplib::Request& req, httplib::Response& res) {
      const auto request = read_model_request(req, res);
      if (!request) return;
      const std::string& model = request->model;
      std::string text;
      {
        std::lock_guard lock(mutex);
        if (answer) text = *answer;
      }
      if (text.empty()) {
        text = "Stand-in answer from " + model + ".";
        const auto sources = source_lines(request->prompt);
        for (std::size_t i = 0; i < sources.size(); ++i) {
          text += (i == 0 ? " Sources: " : "; ") + sources[i];
        }
      }
      res.set_content(json{{"model", model},
                           {"created_at", "2024-01-01T00:00:00Z"},
                           {"response", text},
                           {"done", true}}
                          .dump(),
                      "application/json");
    });
    route(true, "/api/pull", [this](const httplib::Request&, httplib::Response& res) {
      PullScript script;
      {
        std::lock_guard lock(mutex);
        // Copied under the lock, so set_pull_script never alters a stream already running.
        script = pull;
      }
      // The lambda is not mutable, so its position lives behind a shared pointer that each call
      // advances.
      auto next = std::make_shared<std::size_t>(0);
      // Three chunks with repeat_last 2 give 5 writes, indices 0, 1, 2, 2, 2 through the std::min
      // below; no chunks give 0 writes and an immediate end.
      const std::size_t writes =
          script.chunks.empty() ? 0 : script.chunks.size() + script.repeat_last;
      res.set_chunked_content_provider(
          "application/x-ndjson",
          [this, script, next, writes](std::size_t, httplib::DataSink& sink) {
            // With repeat the position wraps before the end check, so done() is never reached.
            if (*next == writes && script.repeat) *next = 0;
            if (*next == writes) {
              if (script.stall_after) {
                server.hold_forever();
                // Returning false after the stop ends the response without a closing chunk.
                return false;
              }
              sink.done();
              return true;
            }
            // Waits even when unpaced, so a stopping stand-in ends an endless stream.
            if (!server.hold_for(script.pace)) return false;
            const std::size_t index = std::min((*next)++, script.chunks.size() - 1);
            const std::string& chunk = script.chunks[index];
            // A false return from write, such as when the client has hung up, ends the stream.
            return sink.write(chunk.data(), chunk.size());
          });
    });
  }
};

OllamaStandin::OllamaStandin(std::size_t threads) : impl_(std::make_unique<Impl>(threads)) {
  // Routes must exist before start() begins listening.
  impl_->install_routes();
}

OllamaStandin::~OllamaStandin() {
  stop();
}

bool OllamaStandin::start(int port, const std::string& host) {
  return impl_->server.start(port, host);
}

void OllamaStandin::run_until_stopped() {
  // Blocks until another thread calls stop(), such as on a signal.
  impl_->server.hold_forever();
}

void OllamaStandin::stop() {
  impl_->server.stop();
}

int OllamaStandin::port() const {
  return impl_->server.port();
}

std::string OllamaStandin::url() const {
  return impl_->server.url();
}

// Replaces the path's switches as a whole, including any stall_first count still left.
void OllamaStandin::set_route(const std::string& path, RouteSwitches switches) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(switches);
}

void OllamaStandin::set_models(std::set<std::string> models) {
  std::lock_guard lock(impl_->mutex);
  impl_->models = std::move(models);
}

void OllamaStandin::set_generate_answer(std::optional<std::string> answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answer = std::move(answer);
}

void OllamaStandin::set_pull_script(PullScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->pull = std::move(script);
}

ArmedAction OllamaStandin::act_at(std::string path, int n, std::function<void()> action) {
  return impl_->server.act_at(std::move(path), n, std::move(action));
}

// Zero for a path never requested; the count includes requests still in flight.
int OllamaStandin::request_count(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->counts.find(path);
  return it == impl_->counts.end() ? 0 : it->second;
}

std::string OllamaStandin::last_body(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->bodies.find(path);
  // An empty string both for a path never requested and for one whose last body was empty.
  return it == impl_->bodies.end() ? std::string() : it->second;
}

int OllamaStandin::in_flight(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->running.find(path);
  return it == impl_->running.end() ? 0 : it->second;
}

}  // namespace quorvane::testing
