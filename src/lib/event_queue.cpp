#include "lib/event_queue.h"

#include <algorithm>
#include <utility>

#include "common/json.h"
#include "engine/engine_folder.h"
#include "ollama/pull_stream.h"

namespace quorvane {

namespace {

// Which waiting event a new one replaces: the same name and, for the two progress events, the
// same model being pulled or the same stage of the engine setup.
std::string coalescing_key(const std::string& name, const std::string& payload_json) {
  std::string_view field;
  if (name == kModelPullProgressEvent) {
    field = "model";
  } else if (name == kEngineSetupProgressEvent) {
    field = "stage";
  } else {
    return name;
  }
  auto payload = parse_json(payload_json);
  if (!payload) return name;
  auto reader = ObjectReader::of(*payload);
  if (!reader) return name;
  auto value = reader->optional<std::string>(field, std::string());
  if (!value) return name;
  // An event name holds no line feed, so no two values share a key.
  return name + '\n' + *value;
}

}  // namespace

void PendingEvents::push(std::string name, std::string payload_json) {
  std::string key = coalescing_key(name, payload_json);
  auto same = std::find_if(events_.begin(), events_.end(),
                           [&key](const Entry& entry) { return entry.key == key; });
  if (same != events_.end()) {
    bytes_ -= same->event.payload_json.size();
    events_.erase(same);
  }
  bytes_ += payload_json.size();
  events_.push_back(Entry{std::move(key), PendingEvent{std::move(name), std::move(payload_json)}});
  while (events_.size() > 1 && (events_.size() > kMaxPendingEvents || bytes_ > kMaxPendingBytes)) {
    bytes_ -= events_.front().event.payload_json.size();
    events_.pop_front();
  }
}

std::vector<PendingEvent> PendingEvents::take_all() {
  std::vector<PendingEvent> taken;
  taken.reserve(events_.size());
  for (auto& entry : events_) taken.push_back(std::move(entry.event));
  events_.clear();
  bytes_ = 0;
  return taken;
}

}  // namespace quorvane
