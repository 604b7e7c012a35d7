// A question cut short, through the test host as a real child process on the session's real
// keychain and a real encrypted database: by the exit (SIGTERM, the window's exit path) or by
// delete_matter, while the ask waits on the probe, the embedding, the local generation or a
// cloud generation. Nothing false may be stored: after the exit the conversation holds the
// question alone, and after the delete nothing of the matter's conversation remains.
// Skipped outside the test session.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../support/cloud_standin.h"
#include "common/json.h"
#include "keychain_host_fixture.h"

namespace quorvane::testing {
namespace {

constexpr const char* kQuestion = "Which clause survives termination?";
constexpr const char* kCloudPath = "/v1/chat/completions";

enum class Cut { exit, delete_matter };

struct Stage {
  const char* name;
  const char* route;  // the local server's path held open; null: the cloud generation
  bool use_cloud;
};

// gtest names a failing case by its parameters.
void PrintTo(const Stage& stage, std::ostream* out) {
  *out << stage.name;
}
void PrintTo(Cut cut, std::ostream* out) {
  *out << (cut == Cut::exit ? "exit" : "delete_matter");
}

constexpr Stage kStages[] = {
    {"Probe", "/api/tags", false},
    {"Embedding", "/api/embeddings", false},
    {"LocalGeneration", "/api/generate", false},
    {"CloudGeneration", nullptr, true},
};

// A host on the real keychain with one matter that holds one indexed document.
class AskHostTest : public KeychainHostTest {
 protected:
  void SetUp() override {
    KeychainHostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string exhibit = std::string(QUORVANE_FIXTURES_DIR) + "/astral.md";
    client_.ok("import_documents", Json({{"matterId", matter_}, {"paths", {exhibit}}}).dump());
  }

  void TearDown() override {
    // The keychain outlives the test: leave no cloud key in it.
    if (cloud_key_saved_) save_cloud_settings(false, "");
  }

  std::vector<std::string> host_args() const override { return {"--cloud-base", cloud_.base()}; }

  void save_cloud_settings(bool enabled, const std::string& key) {
    Json saved = client_.ok("get_settings");
    saved["cloudEnabled"] = enabled;
    saved["cloudProvider"] = "openai";
    saved["openaiModel"] = "gpt-test";
    saved["openaiApiKey"] = key;
    client_.ok("save_settings", Json({{"input", saved}}).dump());
    cloud_key_saved_ = !key.empty();
  }

  Json messages(const std::string& matter) {
    return client_.ok("list_messages", Json({{"matterId", matter}}).dump());
  }

  // The audit entries that name `matter`, oldest first.
  std::vector<Json> audit_of(const std::string& matter) {
    std::vector<Json> found;
    for (const auto& entry : client_.ok("list_audit_log", R"({"limit":1000})")) {
      if (entry["matterId"] == matter) found.insert(found.begin(), entry);
    }
    return found;
  }

  std::string ask_args(const std::string& matter, bool use_cloud) const {
    return Json({{"matterId", matter}, {"question", kQuestion}, {"useCloud", use_cloud}}).dump();
  }

  std::future<HostReply> ask_in_background(const std::string& matter, bool use_cloud) {
    return std::async(std::launch::async, [client = client_, args = ask_args(matter, use_cloud)] {
      return client.invoke("ask", args, 60);
    });
  }

  // Holds the stage's request open until the stop ends it.
  void stall(const Stage& stage) {
    if (stage.route == nullptr) {
      StandinReply slow{200, R"({"choices":[{"index":0,"message":{"content":"Stand-in answer",)"
                             R"("role":"assistant"}}]})"};
      slow.head_delay = std::chrono::minutes(1);
      cloud_.script(kCloudPath, slow);
      return;
    }
    RouteSwitches held;
    held.stall = true;
    ollama_.set_route(stage.route, held);
  }

  // Runs `action` as the stage's next request arrives, while the ask waits on it; the request
  // is answered normally afterwards.
  ArmedAction at_stage(const Stage& stage, std::function<void()> action) {
    return stage.route == nullptr ? cloud_.act_at(kCloudPath, 1, std::move(action))
                                  : ollama_.act_at(stage.route, 1, std::move(action));
  }

  bool in_flight(const Stage& stage) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto arrived = [&] {
      return stage.route == nullptr ? !cloud_.requests().empty()
                                    : ollama_.in_flight(stage.route) > 0;
    };
    while (!arrived() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return arrived();
  }

  CloudStandin cloud_;
  bool cloud_key_saved_ = false;
};

class AskCutTest : public AskHostTest,
                   public ::testing::WithParamInterface<std::tuple<Stage, Cut>> {};

TEST_P(AskCutTest, StoresNothingFalse) {
  const auto& [stage, cut] = GetParam();
  if (stage.use_cloud) save_cloud_settings(true, "sk-test-1234");
  const std::vector<Json> audit_before = audit_of(matter_);

  if (cut == Cut::delete_matter) {
    std::atomic<bool> deleted{false};
    const auto deleting = at_stage(stage, [&] {
      client_.ok("delete_matter", Json({{"matterId", matter_}}).dump());
      deleted = true;
    });
    const HostReply reply = client_.invoke("ask", ask_args(matter_, stage.use_cloud), 60);
    EXPECT_TRUE(deleted) << "the ask never reached the stage";
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(reply.body, R"("That matter no longer exists.")");
    EXPECT_TRUE(messages(matter_).empty());
    EXPECT_EQ(audit_of(matter_), audit_before);
    return;
  }

  stall(stage);
  auto asking = ask_in_background(matter_, stage.use_cloud);
  ASSERT_TRUE(in_flight(stage)) << "the ask never reached the held request";
  const HostProcess::Ending ending = host_->terminate_within(SIGTERM, std::chrono::seconds(30));
  EXPECT_TRUE(ending.in_time);
  EXPECT_EQ(ending.status, 0);
  // The ask ended with the stop, within the exit's grace.
  EXPECT_EQ(host_->next_line(std::chrono::seconds(1)), "exit handled, 0 command(s) still running");
  const HostReply reply = asking.get();
  EXPECT_NE(reply.status, 200) << reply.body;
  if (reply.status == 400) {
    EXPECT_EQ(reply.body, R"("The application is closing.")");
  }

  // The next start finds the question without an answer, and nothing audited for it.
  if (stage.route != nullptr) ollama_.set_route(stage.route, {});
  start_host();
  const Json stored = messages(matter_);
  ASSERT_EQ(stored.size(), 1U) << stored.dump();
  EXPECT_EQ(stored[0]["role"], "user");
  EXPECT_EQ(stored[0]["content"], kQuestion);
  EXPECT_EQ(audit_of(matter_), audit_before);
}

INSTANTIATE_TEST_SUITE_P(Stages, AskCutTest,
                         ::testing::Combine(::testing::ValuesIn(kStages),
                                            ::testing::Values(Cut::exit, Cut::delete_matter)),
                         [](const auto& param_info) {
                           return std::string(std::get<0>(param_info.param).name) +
                                  (std::get<1>(param_info.param) == Cut::exit ? "ByExit"
                                                                              : "ByDelete");
                         });

TEST_F(AskHostTest, AskAboutAnUnknownMatterStoresNotEvenTheQuestion) {
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  const std::size_t audit_size = client_.ok("list_audit_log", R"({"limit":1000})").size();
  EXPECT_EQ(client_.refused(
                "ask",
                Json({{"matterId", unknown}, {"question", kQuestion}, {"useCloud", false}}).dump()),
            "That matter no longer exists.");
  EXPECT_TRUE(messages(unknown).empty());
  EXPECT_EQ(client_.ok("list_audit_log", R"({"limit":1000})").size(), audit_size);
  EXPECT_EQ(ollama_.request_count("/api/generate"), 0);
}

}  // namespace
}  // namespace quorvane::testing
