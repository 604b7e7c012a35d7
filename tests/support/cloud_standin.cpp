#include "cloud_standin.h"

#include <gtest/gtest.h>

#include <utility>

namespace quorvane::testing {

namespace {

// The longest a stalled body waits while the stand-in lives.
constexpr std::chrono::seconds kLongestWait{20};

// The strict greater-than needs a non-empty model between prefix and suffix, so
// "/v1beta/models/:generateContent" is rejected.
bool is_google_generate(const std::string& path) {
  static const std::string kPrefix = "/v1beta/models/";
  static const std::string kSuffix = ":generateContent";
  return path.size() > kPrefix.size() + kSuffix.size() && path.rfind(kPrefix, 0) == 0 &&
         path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

// What each path answers until a test scripts otherwise: a well-formed reply of the service.
StandinReply default_reply(const std::string& path) {
  // The answer is spliced as it stands into JSON text, so it must hold no character that JSON
  // would need escaped.
  const std::string answer = kStandinAnswer;
  if (path == "/v1/messages") {
    return {200, R"({"content":[{"text":")" + answer +
                     R"(","type":"text"}],"id":"msg_standin","stop_reason":"end_turn"})"};
  }
  if (path == "/v1/chat/completions") {
    return {200, R"({"choices":[{"index":0,"message":{"content":")" + answer +
                     R"(","role":"assistant"}}],"id":"chatcmpl-standin"})"};
  }
  if (is_google_generate(path)) {
    return {200, R"({"candidates":[{"content":{"parts":[{"text":")" + answer +
                     R"("}],"role":"model"}}]})"};
  }
  if (path == "/v1/models") return {200, R"({"data":[{"id":"standin-model"}]})"};
  if (path == "/v1beta/models") return {200, R"({"models":[{"name":"models/standin"}]})"};
  return {404, R"({"error":{"message":"Not found"}})"};
}

}  // namespace

std::optional<std::string> StandinRequest::header(const std::string& name) const {
  auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

CloudStandin::CloudStandin() {
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  // The pattern ".*" sends every GET and POST path to handle, including unknown paths, which
  // default_reply answers with 404.
  server_.server().Get(".*", handler);
  server_.server().Post(".*", handler);
  EXPECT_TRUE(server_.start()) << "the cloud stand-in could not bind";
}

void CloudStandin::script(const std::string& path, StandinReply reply) {
  std::lock_guard lock(mutex_);
  scripted_[path] = std::move(reply);
}

std::vector<StandinRequest> CloudStandin::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

StandinRequest CloudStandin::last_request() const {
  std::lock_guard lock(mutex_);
  EXPECT_FALSE(requests_.empty()) << "the cloud stand-in got no request";
  // An empty request is still returned after the failure is recorded, so the caller gets a value
  // to inspect.
  return requests_.empty() ? StandinRequest{} : requests_.back();
}

StandinReply CloudStandin::reply_for(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = scripted_.find(path);
  // A copy is returned, so the handler can use it after the lock is dropped even if script
  // replaces the entry meanwhile.
  return found != scripted_.end() ? found->second : default_reply(path);
}

void CloudStandin::handle(const httplib::Request& request, httplib::Response& response) {
  {
    std::lock_guard lock(mutex_);
    // Recording comes before arrived(), so an action run at arrival already finds this request in
    // requests().
    requests_.push_back({request.method, request.target, request.headers, request.body});
  }
  // request.path has no query, so scripts and arrival actions match on the path alone, while
  // target keeps the query.
  server_.arrived(request.path);
  StandinReply reply = reply_for(request.path);
  if (reply.head_delay.count() > 0) server_.hold_for(reply.head_delay);
  response.status = reply.status;
  if (!reply.location.empty()) response.set_header("Location", reply.location);
  if (!reply.stall_body) {
    response.set_content(reply.body, reply.content_type);
    return;
  }
  // The head and half the body go out at once; the rest only when the stand-in stops.
  const std::string body = reply.body;
  response.set_content_provider(
      body.size(), reply.content_type,
      [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // With a 10-byte body, the call at offset 0 writes 5 bytes, and the call at offset 5 waits
        // and then writes the last 5. A 1-byte body has half 0, so it stalls before any byte.
        const std::size_t half = body.size() / 2;
        if (offset < half) return sink.write(body.data(), half);
        server_.hold_for(kLongestWait);
        return sink.write(body.data() + offset, body.size() - offset);
      });
}

}  // namespace quorvane::testing
