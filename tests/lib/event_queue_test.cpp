// The bounded queue of events waiting for the page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/event_queue.h"

namespace quorvane {
namespace {

std::string pull(const std::string& model, const std::string& status, int completed = 0) {
  return R"({"model":")" + model + R"(","status":")" + status + R"(","completed":)" +
         std::to_string(completed) + R"(,"total":100})";
}

// name + payload of each event, oldest first.
std::vector<std::string> drain(PendingEvents& queue) {
  std::vector<std::string> out;
  for (auto& event : queue.take_all()) out.push_back(event.name + " " + event.payload_json);
  return out;
}

TEST(PendingEventsTest, AFloodLeavesTheNewestReportOfEachModel) {
  PendingEvents queue;
  queue.push("model-pull-progress", pull("embed", "pulling", 1));
  for (int i = 0; i < 100'000; ++i) queue.push("model-pull-progress", pull("embed", "success"));
  // Another model's progress never pushes the first one's final state out.
  for (int i = 0; i < 1'000; ++i) queue.push("model-pull-progress", pull("gen", "pulling", i));
  EXPECT_EQ(drain(queue), (std::vector<std::string>{
                              "model-pull-progress " + pull("embed", "success"),
                              "model-pull-progress " + pull("gen", "pulling", 999),
                          }));
  EXPECT_TRUE(queue.empty());
}

TEST(PendingEventsTest, EverySetupStageStaysAndTheReplacementGoesToTheBack) {
  PendingEvents queue;
  queue.push("engine-setup-progress", R"({"stage":"downloading","downloaded":1,"total":9})");
  queue.push("model-pull-progress", pull("embed", "pulling"));
  queue.push("engine-setup-progress", R"({"stage":"downloading","downloaded":9,"total":9})");
  queue.push("engine-setup-progress", R"({"stage":"verifying","downloaded":0,"total":1})");
  queue.push("engine-setup-progress", R"({"stage":"starting","downloaded":0,"total":1})");
  // Other names coalesce by name; a payload that names no model is one kind of its own.
  queue.push("done", "1");
  queue.push("model-pull-progress", "not json");
  queue.push("done", "2");
  queue.push("model-pull-progress", "still not json");
  EXPECT_EQ(drain(queue),
            (std::vector<std::string>{
                "model-pull-progress " + pull("embed", "pulling"),
                R"(engine-setup-progress {"stage":"downloading","downloaded":9,"total":9})",
                R"(engine-setup-progress {"stage":"verifying","downloaded":0,"total":1})",
                R"(engine-setup-progress {"stage":"starting","downloaded":0,"total":1})",
                "done 2",
                "model-pull-progress still not json",
            }));
}

TEST(PendingEventsTest, BeyondTheLimitsTheOldestAreDroppedButTheNewestStays) {
  PendingEvents queue;
  for (std::size_t i = 0; i < kMaxPendingEvents + 10; ++i) {
    queue.push("model-pull-progress", pull("m" + std::to_string(i), "pulling"));
  }
  auto events = queue.take_all();
  ASSERT_EQ(events.size(), kMaxPendingEvents);
  EXPECT_EQ(events.front().payload_json, pull("m10", "pulling"));
  EXPECT_EQ(events.back().payload_json,
            pull("m" + std::to_string(kMaxPendingEvents + 9), "pulling"));

  queue.push("a", std::string(kMaxPendingBytes / 2, 'x'));
  queue.push("b", std::string(kMaxPendingBytes / 2, 'y'));
  queue.push("c", "1");  // over the byte limit by one: "a" goes
  EXPECT_EQ(queue.size(), 2u);
  queue.push("d", std::string(kMaxPendingBytes * 2, 'z'));  // alone over the limit: kept alone
  events = queue.take_all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "d");
}

}  // namespace
}  // namespace quorvane
