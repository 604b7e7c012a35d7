#include "ollama/pull_stream.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/shell_host.h"
#include "ollama_standin.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::OllamaStandin;
using quorvane::testing::PullScript;
using Clock = std::chrono::steady_clock;

// A shell that keeps every event it is asked to deliver, with the time it was asked.
class RecordingHost : public ShellHost {
 public:
  struct Event {
    std::string name;
    std::string payload;
    Clock::time_point at;
  };

  Result<std::filesystem::path> app_data_dir() override { return fail("no directory"); }
  void emit_event(const std::string& name, const std::string& payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({name, payload_json, Clock::now()});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The payloads alone.
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const auto& event : events()) out.push_back(event.payload);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

std::string line(const std::string& status) {
  return "{\"status\":\"" + status + "\"}\n";
}

std::string payload(const std::string& status, std::uint64_t completed = 0,
                    std::uint64_t total = 0) {
  return R"({"model":"m","status":")" + status + R"(","completed":)" + std::to_string(completed) +
         R"(,"total":)" + std::to_string(total) + "}";
}

class PullStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(standin_.start()); }

  // Pulls "m" with `chunks` sent `pace` apart (the first `pace` after the head).
  Result<void> pull(std::vector<std::string> chunks, std::chrono::milliseconds pace) {
    standin_.set_pull_script(PullScript{std::move(chunks), pace, false});
    return pull_model(standin_.url(), "m", sink());
  }
  EventSink sink() {
    return
        [this](const std::string& name, const std::string& json) { host_.emit_event(name, json); };
  }

  OllamaStandin standin_;
  RecordingHost host_;
};

TEST_F(PullStreamTest, SendsTheRequestAndRelaysTheDefaultStream) {
  standin_.set_pull_script(testing::default_pull_script());
  auto result = pull_model(standin_.url(), "m", sink());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(standin_.last_body("/api/pull"), R"({"model":"m","stream":true})");
  const auto events = host_.events();
  ASSERT_FALSE(events.empty());
  for (const auto& event : events) EXPECT_EQ(event.name, "model-pull-progress");
  EXPECT_EQ(events.back().payload, payload("success"));
}

// Lines every 30 ms: the first comes within 100 ms of the head and is dropped; after that
// about every fourth goes out, never two within 100 ms, and "success" always.
TEST_F(PullStreamTest, LinesEvery30MsAreThinnedOut) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 20; ++i) {
    chunks.push_back(R"({"status":"pulling","completed":)" + std::to_string(i) + R"(,"total":20})" +
                     "\n");
  }
  chunks.push_back(line("success"));
  ASSERT_TRUE(pull(chunks, 30ms));
  const auto events = host_.events();
  ASSERT_GE(events.size(), 3U);
  EXPECT_EQ(events.back().payload, payload("success"));
  EXPECT_NE(events.front().payload, payload("pulling", 0, 20));
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_GT(events[i].at - events[i - 1].at, 100ms) << events[i].payload;
  }
  EXPECT_LE(events.size(), 7U);  // 600 ms of lines: at most six, plus "success"
}

TEST_F(PullStreamTest, EventsDeliveredFromCraftedStreams) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      // Both lines more than 100 ms after the head: the first goes out and resets the clock.
      {"two lines in one chunk", {line("a") + line("b")}, {payload("a")}},
      {"capitalised Success is throttled",
       {line("a") + line("Success") + line("success")},
       {payload("a"), payload("success")}},
      {"last line without a line feed", {line("a"), R"({"status":"success"})"}, {payload("a")}},
      // The é's two bytes are split between the chunks: each half becomes one U+FFFD.
      {"character split across chunks",
       {"{\"status\":\"caf\xC3", "\xA9 ok\"}\n", "{\"status\":\"caf\xC3\xA9\"}\n"},
       {payload("caf\xEF\xBF\xBD\xEF\xBF\xBD ok"), payload("caf\xC3\xA9")}},
      {"unreadable and blank lines are skipped",
       {"not json\n", "{\"error\":\"pull model manifest: file does not exist\"}\n",
        R"({"status":"n","completed":null})"
        "\n",
        R"({"status":"n","completed":-1})"
        "\n",
        R"({"status":"n","total":1.5})"
        "\n",
        R"({"status":"n","total":1e3})"
        "\n",
        " \t\r\n\n",
        R"({"status":"only","digest":"sha256:x"})"
        "\n",
        R"({"status":"cr","completed":5,"total":10})"
        "\r\n"},
       {payload("only"), payload("cr", 5, 10)}},
      {"any value in an unread key",
       {R"({"status":"x","digest":1e400,"more":[-1e999,{}],"completed":3})"
        "\n"},
       {payload("x", 3)}},
      {"invalid bytes inside a line",
       {"{\"status\":\"a\xFF"
        "b\",\"total\":7}\n"},
       {payload("a\xEF\xBF\xBD"
                "b",
                0, 7)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost host;
    standin_.set_pull_script(PullScript{c.chunks, 120ms, false});
    auto result = pull_model(standin_.url(), "m", [&](const std::string& n, const std::string& p) {
      host.emit_event(n, p);
    });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(host.payloads(), c.events);
  }
}

TEST_F(PullStreamTest, Failures) {
  testing::RouteSwitches missing;
  missing.status = 404;
  standin_.set_route("/api/pull", missing);
  auto not_found = pull_model(standin_.url(), "qwen3:8b", sink());
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error(), "Ollama pull HTTP 404 Not Found for qwen3:8b");

  OllamaStandin gone;
  ASSERT_TRUE(gone.start());
  const std::string url = gone.url();
  gone.stop();
  auto unreachable = pull_model(url, "m", sink());
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(
      unreachable.error(),
      "Could not reach Ollama to pull m: error sending request for url (" + url + "/api/pull)");
  EXPECT_TRUE(host_.events().empty());
}

std::size_t peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss);
}

// A line may take 1 MiB; one byte more ends the pull, whether its line feed came or not.
TEST_F(PullStreamTest, LinesAreLimitedTo1MiB) {
  const auto line_of = [](std::size_t bytes) {
    return "{\"status\":\"" + std::string(bytes - 13, 'x') + "\"}";
  };
  ASSERT_EQ(line_of(kMaxPullLineBytes).size(), kMaxPullLineBytes);
  const std::string too_long = "Pull stream interrupted: a progress line is longer than 1 MiB";
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"exactly 1 MiB", {line_of(kMaxPullLineBytes) + "\n" + line("success")}, std::nullopt},
      {"1 MiB and a carriage return", {line_of(kMaxPullLineBytes) + "\r\n"}, too_long},
      {"one byte more, ended", {line_of(kMaxPullLineBytes + 1) + "\n"}, too_long},
      {"one byte more, unfinished", {line_of(kMaxPullLineBytes + 1)}, too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost host;
    standin_.set_pull_script(PullScript{c.chunks, 120ms, false});
    auto result = pull_model(standin_.url(), "m", [&](const std::string& n, const std::string& p) {
      host.emit_event(n, p);
    });
    if (!c.error) {
      ASSERT_TRUE(result) << result.error();
      ASSERT_EQ(host.events().size(), 2U);
      EXPECT_EQ(host.events().front().payload.size(), kMaxPullLineBytes + 36);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_TRUE(host.events().empty());
    }
  }
}

// A server that sends one line without end (256 MiB offered, in 64 KiB writes): the pull is
// dropped at the limit, at once; the process grows by a few MiB (tens under the sanitizers).
TEST_F(PullStreamTest, ALineThatNeverEndsFailsWithBoundedMemory) {
  standin_.set_pull_script(
      PullScript{{line("start"), std::string(64 * 1024, 'x')}, 0ms, false, /*repeat_last=*/4096});
  std::stop_source deadline;  // a pull that buffered it all would end here, not succeed
  std::thread watchdog([&] {
    for (int i = 0; i < 300 && !deadline.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
    deadline.request_stop();
  });
  const std::size_t rss_before = peak_rss_kib();
  const auto start = Clock::now();
  auto result = pull_model(standin_.url(), "m", sink(), deadline.get_token());
  const auto elapsed = Clock::now() - start;
  deadline.request_stop();
  watchdog.join();
  const std::size_t rss_growth_kib = peak_rss_kib() - rss_before;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Pull stream interrupted: a progress line is longer than 1 MiB");
  EXPECT_LT(elapsed, 10s);
  EXPECT_LT(rss_growth_kib, 64U * 1024) << "peak resident set grew by " << rss_growth_kib << " KiB";
  RecordProperty("peak_rss_growth_kib", std::to_string(rss_growth_kib));
}

// A stop request (the application exiting) ends a pull whose server has gone quiet.
TEST_F(PullStreamTest, StopEndsAStalledStream) {
  standin_.set_pull_script(PullScript{{line("pulling manifest")}, 10ms, true});
  std::stop_source source;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    source.request_stop();
  });
  const auto start = Clock::now();
  auto result = pull_model(standin_.url(), "m", sink(), source.get_token());
  stopper.join();
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Pull stream interrupted: error reading response body"))
      << result.error();
}

}  // namespace
}  // namespace quorvane
