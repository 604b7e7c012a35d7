#include "ollama/pull_stream.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_proxy.h"
#include "lib/shell_host.h"
#include "loopback_server.h"
#include "ollama/ollama_client.h"
#include "ollama_standin.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::FakeProxy;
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
  // Pulls `model` with `chunks` 250 ms apart, its events recorded by `host`: each chunk comes
  // well over the throttle's 100 ms after the one before, even when a busy machine delays the
  // reading of one of them.
  Result<void> pull_into(RecordingHost& host, std::vector<std::string> chunks,
                         std::string_view model = "m") {
    standin_.set_pull_script(PullScript{std::move(chunks), 250ms, false});
    return pull_model(standin_.url(), model, [&host](const std::string& n, const std::string& p) {
      host.emit_event(n, p);
    });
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
  // How many pass depends on how fast the lines came (a busy machine slows the sender, and
  // the gaps above hold whatever the pace); some were held back.
  EXPECT_LT(events.size(), chunks.size());
}

TEST_F(PullStreamTest, EventsDeliveredFromCraftedStreams) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      // Both lines more than 100 ms after the head: the first goes out and resets the clock.
      {"two lines in one chunk",
       {line("a") + line("b"), line("success")},
       {payload("a"), payload("success")}},
      {"capitalised Success is throttled",
       {line("a") + line("Success") + line("success")},
       {payload("a"), payload("success")}},
      // Read when the stream ends, like any other line.
      {"last line without a line feed",
       {line("a"), R"({"status":"success"})"},
       {payload("a"), payload("success")}},
      // The é's two bytes are split between the chunks: each half becomes one U+FFFD.
      {"character split across chunks",
       {"{\"status\":\"caf\xC3", "\xA9 ok\"}\n", "{\"status\":\"caf\xC3\xA9\"}\n", line("success")},
       {payload("caf\xEF\xBF\xBD\xEF\xBF\xBD ok"), payload("caf\xC3\xA9"), payload("success")}},
      // An "error" that is not a text is no failure report, and the line has no status.
      {"unreadable and blank lines are skipped",
       {"not json\n", "{\"error\":{\"code\":1}}\n", "{\"error\":null}\n",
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
        "\r\n",
        line("success")},
       {payload("only"), payload("cr", 5, 10), payload("success")}},
      {"any value in an unread key",
       {R"({"status":"x","digest":1e400,"more":[-1e999,{}],"completed":3})"
        "\n",
        line("success")},
       {payload("x", 3), payload("success")}},
      {"invalid bytes inside a line",
       {"{\"status\":\"a\xFF"
        "b\",\"total\":7}\n",
        line("success")},
       {payload("a\xEF\xBF\xBD"
                "b",
                0, 7),
        payload("success")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost host;
    auto result = pull_into(host, c.chunks);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(host.payloads(), c.events);
  }
}

// The server's verdict decides: it answers a model it cannot find with status 200 and an
// error line, and a stream that ends before "success" left no model, whether it ended between
// lines or inside one.
TEST_F(PullStreamTest, APullSucceedsOnlyWhenTheServerSaysSo) {
  const std::string missing = R"({"error":"pull model manifest: file does not exist"})";
  const std::string ended = "Ollama pull for qwen3:8b ended before the model was ready";
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::optional<std::string> error;  // nullopt: success
    std::size_t events;
  };
  const std::vector<Case> cases = {
      {"missing model",
       {line("pulling manifest"), missing + "\n"},
       "Ollama pull failed for qwen3:8b: pull model manifest: file does not exist",
       1},
      // Nothing after the error line is read, not even a "success".
      {"error line, then success",
       {line("pulling manifest") +
        R"({"status":"pulling","error":"disk full"})"
        "\n" +
        line("success")},
       "Ollama pull failed for qwen3:8b: disk full",
       1},
      {"error line without a line feed",
       {line("pulling manifest"), missing},
       "Ollama pull failed for qwen3:8b: pull model manifest: file does not exist",
       1},
      {"ended between lines",
       {line("pulling manifest"), line("verifying sha256 digest")},
       ended,
       2},
      {"ended inside a line", {line("pulling manifest"), R"({"status":"succ)"}, ended, 1},
      {"ended inside the success line",
       {line("pulling manifest"), R"({"status":"success")"},
       ended,
       1},
      {"nothing at all", {}, ended, 0},
      {"a normal stream",
       {line("pulling manifest"), line("writing manifest"), line("success")},
       std::nullopt,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHost host;
    auto result = pull_into(host, c.chunks, "qwen3:8b");
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result) << result.error();
    }
    EXPECT_EQ(host.events().size(), c.events);
  }
}

TEST_F(PullStreamTest, Failures) {
  testing::RouteSwitches missing;
  missing.status = 404;
  standin_.set_route("/api/pull", missing);
  auto not_found = pull_model(standin_.url(), "qwen3:8b", sink());
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error(), "Ollama pull HTTP 404 Not Found for qwen3:8b");

  const std::string url = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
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
    auto result = pull_into(host, c.chunks);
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
  // The stream would stay quiet for ever; the stop comes after 200 ms.
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Pull stream interrupted: error reading response body"))
      << result.error();
}

// With a proxy in the environment (as on many office machines) and no no_proxy, every
// exchange with a local server, the user's passages included, goes straight to it: the
// proxy hears nothing. A server elsewhere is still reached through the proxy.
TEST(LocalServerProxyTest, LocalServerIsReachedDirectlyWhateverTheProxy) {
  OllamaStandin standin;
  ASSERT_TRUE(standin.start());
  standin.set_pull_script(testing::default_pull_script());
  std::vector<std::string> addresses = {"http://127.0.0.1:" + std::to_string(standin.port()),
                                        "http://localhost:" + std::to_string(standin.port())};
  OllamaStandin standin6;
  if (standin6.start(0, "::1")) {
    standin6.set_pull_script(testing::default_pull_script());
    addresses.push_back("http://[::1]:" + std::to_string(standin6.port()));
  } else {
    RecordProperty("ipv6", "no IPv6 loopback on this machine: [::1] not tried");
  }
  for (const char* variable : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    FakeProxy proxy;
    ASSERT_TRUE(proxy.start());
    const testing::ScopedProxyEnvironment environment(variable, proxy.url());
    for (const auto& address : addresses) {
      SCOPED_TRACE(address);
      EXPECT_TRUE(ping_ollama(address));
      auto embedding = embed_text(address, "nomic-embed-text", "the lease ends in March");
      ASSERT_TRUE(embedding) << embedding.error();
      EXPECT_EQ(*embedding, testing::standin_embedding("the lease ends in March"));
      auto answer = generate_local(address, "qwen3:8b", "When does the lease end?");
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, "Stand-in answer from qwen3:8b.");
      auto pulled = pull_model(address, "qwen3:8b", [](const std::string&, const std::string&) {});
      EXPECT_TRUE(pulled) << pulled.error();
    }
    EXPECT_EQ(proxy.connections(), 0);
    // The fake proxy answers 200 to anything, so the probe of a server elsewhere succeeds,
    // through it.
    EXPECT_TRUE(ping_ollama("http://quorvane.invalid:11434"));
    EXPECT_EQ(proxy.request_lines(),
              std::vector<std::string>{"GET http://quorvane.invalid:11434/api/tags HTTP/1.1"});
  }
}

}  // namespace
}  // namespace quorvane
