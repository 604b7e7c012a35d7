#include "cloud_standin.h"

#include <gtest/gtest.h>

#include <utility>

namespace quorvane::testing {

namespace {

// The longest a scripted wait lasts, so a forgotten release() cannot hang a test run.
constexpr std::chrono::seconds kLongestWait{20};

bool is_google_generate(const std::string& path) {
  static const std::string kPrefix = "/v1beta/models/";
  static const std::string kSuffix = ":generateContent";
  return path.size() > kPrefix.size() + kSuffix.size() && path.rfind(kPrefix, 0) == 0 &&
         path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

// What each path answers until a test scripts otherwise: a well-formed reply of the service.
StandinReply default_reply(const std::string& path) {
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
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  port_ = server_.bind_to_any_port("127.0.0.1");
  EXPECT_GT(port_, 0) << "the cloud stand-in could not bind";
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Stopping a server that has not started its loop yet would leave the loop running.
  while (port_ > 0 && !server_.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

CloudStandin::~CloudStandin() {
  release();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string CloudStandin::base() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void CloudStandin::script(const std::string& path, StandinReply reply) {
  std::lock_guard lock(mutex_);
  scripted_[path] = std::move(reply);
}

void CloudStandin::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  released_cv_.notify_all();
}

std::vector<StandinRequest> CloudStandin::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

StandinRequest CloudStandin::last_request() const {
  std::lock_guard lock(mutex_);
  EXPECT_FALSE(requests_.empty()) << "the cloud stand-in got no request";
  return requests_.empty() ? StandinRequest{} : requests_.back();
}

StandinReply CloudStandin::reply_for(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = scripted_.find(path);
  return found != scripted_.end() ? found->second : default_reply(path);
}

void CloudStandin::wait_released(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  released_cv_.wait_for(lock, limit, [this] { return released_; });
}

void CloudStandin::handle(const httplib::Request& request, httplib::Response& response) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({request.method, request.target, request.headers, request.body});
  }
  StandinReply reply = reply_for(request.path);
  if (reply.head_delay.count() > 0) wait_released(reply.head_delay);
  response.status = reply.status;
  if (!reply.stall_body) {
    response.set_content(reply.body, reply.content_type);
    return;
  }
  // The head and half the body go out at once; the rest only after a release.
  const std::string body = reply.body;
  response.set_content_provider(
      body.size(), reply.content_type,
      [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        const std::size_t half = body.size() / 2;
        if (offset < half) return sink.write(body.data(), half);
        wait_released(kLongestWait);
        return sink.write(body.data() + offset, body.size() - offset);
      });
}

}  // namespace quorvane::testing
