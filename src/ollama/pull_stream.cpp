#include "ollama/pull_stream.h"

#include <optional>

#include "common/http.h"
#include "common/progress_throttle.h"
#include "common/utf8.h"
#include "common/whitespace.h"

namespace quorvane {

namespace {

// What one line of the stream says: progress, the server's report that the pull failed, or
// nothing readable.
struct PullLine {
  std::optional<ModelPullProgress> progress;
  std::optional<std::string> error;
};

// A line whose "error" is a text is the server's failure report (it answers a model it cannot
// find with status 200 and such a line), whatever else the line holds. Otherwise the line is
// progress, or unreadable (no "status", a count that is null, negative or not an integer, not
// JSON at all).
PullLine read_pull_line(std::string_view line, std::string_view model) {
  auto parsed = parse_reply_json(line);
  if (!parsed) return {};
  auto reader = ObjectReader::of(*parsed);
  if (!reader) return {};
  if (auto error = reader->optional<std::optional<std::string>>("error", std::nullopt);
      error && *error) {
    return {std::nullopt, std::move(**error)};
  }
  auto status = reader->required<std::string>("status");
  auto completed = reader->optional<std::uint64_t>("completed", 0);
  auto total = reader->optional<std::uint64_t>("total", 0);
  if (!status || !completed || !total) return {};
  return {ModelPullProgress{std::string(model), std::move(*status), *completed, *total}, {}};
}

// The line buffer and the clock of one pull, and what the lines said so far.
class PullRelay {
 public:
  PullRelay(std::string_view model, const EventSink& emit) : model_(model), emit_(emit) {}

  void head_arrived() { throttle_ = ProgressThrottle(); }

  // Takes one chunk; false when the stream must end: a line outgrew the limit, or the server
  // reported the pull failed.
  bool chunk(std::string_view bytes) {
    buffer_ += decode_lossy_utf8(bytes);
    // The bytes before scanned_ hold no line feed: the search goes on where it stopped, so
    // a long line arriving in many small chunks is scanned once.
    std::size_t start = 0;
    for (std::size_t end; (end = buffer_.find('\n', scanned_)) != std::string::npos;) {
      if (end - start > kMaxPullLineBytes) return too_long();
      if (!line(std::string_view(buffer_).substr(start, end - start))) return false;
      start = end + 1;
      scanned_ = start;
    }
    buffer_.erase(0, start);
    scanned_ = buffer_.size();
    return buffer_.size() <= kMaxPullLineBytes || too_long();
  }

  // The stream ended: its last line, unfinished or not, is read like the others, and the
  // pull succeeded only if some line said "success". A server that hangs up half way (it
  // crashed, ran out of disk) ends a stream as cleanly as one that finished.
  void finish() {
    if (failure_) return;
    if (!line(buffer_)) return;
    buffer_.clear();
    if (!succeeded_) {
      failure_ = "Ollama pull for " + std::string(model_) + " ended before the model was ready";
    }
  }

  const std::optional<std::string>& failure() const { return failure_; }

 private:
  bool too_long() {
    failure_ = "Pull stream interrupted: " + std::string(kPullLineTooLongText);
    return false;
  }

  // False when the line ends the pull (the server reported a failure).
  bool line(std::string_view text) {
    if (trim_white_space(text).empty()) return true;
    auto read = read_pull_line(text, model_);
    if (read.error) {
      failure_ = "Ollama pull failed for " + std::string(model_) + ": " + *read.error;
      return false;
    }
    auto& progress = read.progress;
    if (!progress) return true;
    const bool success = progress->status == "success";
    succeeded_ = succeeded_ || success;
    if (!success && !throttle_.due()) return true;
    if (auto payload = to_json_text(serialize_model_pull_progress(*progress))) {
      emit_(std::string(kModelPullProgressEvent), *payload);
    }
    throttle_.emitted();
    return true;
  }

  std::string_view model_;
  const EventSink& emit_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  ProgressThrottle throttle_;
  bool succeeded_ = false;  // a line said "success"
  std::optional<std::string> failure_;
};

}  // namespace

Json serialize_model_pull_progress(const ModelPullProgress& progress) {
  Json json = Json::object();
  json["model"] = progress.model;
  json["status"] = progress.status;
  json["completed"] = progress.completed;
  json["total"] = progress.total;
  return json;
}

Result<void> pull_model(std::string_view url, std::string_view model, const EventSink& emit,
                        std::stop_token stop) {
  Json body = Json::object();
  body["model"] = model;
  body["stream"] = true;
  auto text = to_json_text(body);
  if (!text) return text.err();

  http::Request request;
  request.method = "POST";
  request.url = std::string(url) + "/api/pull";
  request.headers = {{"content-type", "application/json"}};
  request.body = std::move(*text);
  request.stop = std::move(stop);

  PullRelay relay(model, emit);
  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::Head& head) {
    if (!http::is_success(head.status)) return false;
    relay.head_arrived();
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) { return relay.chunk(chunk); };
  const http::Outcome outcome = http::stream(request, handlers);
  if (relay.failure()) return fail(*relay.failure());
  if (!outcome.ok()) {
    if (outcome.failure->kind == http::FailureKind::Body) {
      return fail("Pull stream interrupted: " + outcome.failure->text);
    }
    return fail("Could not reach Ollama to pull " + std::string(model) + ": " +
                outcome.failure->text);
  }
  if (!http::is_success(outcome.head.status)) {
    return fail("Ollama pull HTTP " + http::status_line(outcome.head.status) + " for " +
                std::string(model));
  }
  relay.finish();
  if (relay.failure()) return fail(*relay.failure());
  return ok_result();
}

}  // namespace quorvane
