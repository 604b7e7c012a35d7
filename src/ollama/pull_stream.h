// The model pull: asks the local model server to download one model and relays its progress
// lines to the page as "model-pull-progress" events, thinned out to about ten a second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace quorvane {

inline constexpr std::string_view kModelPullProgressEvent = "model-pull-progress";

// The longest line of the stream, after UTF-8 decoding, without its line feed: a real
// progress line is a few hundred bytes, so a longer one is a broken or hostile server, and
// the buffer it would need is refused.
inline constexpr std::size_t kMaxPullLineBytes = std::size_t{1} << 20;
inline constexpr std::string_view kPullLineTooLongText = "a progress line is longer than 1 MiB";

// The payload of one "model-pull-progress" event.
struct ModelPullProgress {
  std::string model;
  std::string status;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
};

// {"model","status","completed","total"}, all four always present, in that order.
Json serialize_model_pull_progress(const ModelPullProgress& progress);

// Delivers one event (name, compact JSON payload) to the page; a failure to deliver is the
// sink's own business. The shell's ShellHost::emit_event has this shape.
using EventSink = std::function<void(const std::string& name, const std::string& payload_json)>;

// POST <url>/api/pull {"model","stream":true} with no time limit, reading the reply as a
// stream of JSON lines {"status", "completed"?, "total"?} as they arrive. Each chunk is
// decoded by itself as UTF-8 (invalid bytes become U+FFFD) and cut at line feeds; blank and
// unreadable lines are skipped; a line is sent to `emit` when its status is exactly "success"
// or when strictly more than 100 ms have passed since the last event (for the first, since
// the response head). When the stream ends, a last line without a line feed is read like the
// others. Succeeds only when a line said "success": the server answers a model it cannot
// find with status 200 and an error line, and may hang up half way.
// Errors: "Could not reach Ollama to pull <model>: <client text>" (no response head),
// "Ollama pull HTTP <status line> for <model>" (a status outside 200–299; the body is not
// read), "Ollama pull failed for <model>: <the server's text>" (a line whose "error" is a
// text; the stream is dropped there), "Ollama pull for <model> ended before the model was
// ready" (the stream ended without a "success" line), "Pull stream interrupted: <client
// text>" (the stream broke, or `stop` was requested), "Pull stream interrupted: a progress
// line is longer than 1 MiB" (a line, finished or not, past kMaxPullLineBytes: the stream is
// dropped there). The buffer holds at most one line of kMaxPullLineBytes and one chunk.
// Blocks for the length of the pull. Any thread; events leave from the calling thread.
Result<void> pull_model(std::string_view url, std::string_view model, const EventSink& emit,
                        std::stop_token stop = {});

}  // namespace quorvane
