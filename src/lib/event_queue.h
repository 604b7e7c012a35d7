// The events waiting between the command threads that send them and the page that shows
// them, kept bounded however fast they come.
//
// A pull can report many thousands of lines a second (every "success" line is sent), while
// the page only ever shows the latest progress of each model and of the engine setup. So a
// newer event replaces a waiting one of the same kind, and the queue holds at most a few
// dozen events at any time:
//  - "model-pull-progress": one waiting event per model (the payload's "model"); a model's
//    final "success" stays until that model reports again, and another model's progress
//    never pushes it out;
//  - "engine-setup-progress": one waiting event per stage (the payload's "stage"), so every
//    stage is shown, and the download's last count (all bytes) with it;
//  - any other event: one waiting event per name.
// The replacement goes to the back, so the page still sees the events in the order of their
// newest reports. Beyond kMaxPendingEvents events or kMaxPendingBytes of payload, the oldest
// waiting events are dropped (a failed delivery is ignored by the page anyway).
//
// Not thread-safe on its own: each shell guards its queue with the lock it also uses to
// wake the thread that delivers.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace quorvane {

inline constexpr std::size_t kMaxPendingEvents = 64;
inline constexpr std::size_t kMaxPendingBytes = 1u << 20;

struct PendingEvent {
  std::string name;
  std::string payload_json;
};

class PendingEvents {
 public:
  // Adds one event, replacing the waiting one of the same kind (see above) and dropping the
  // oldest beyond the limits; the newest event itself is always kept.
  void push(std::string name, std::string payload_json);

  // Everything waiting, oldest first; the queue is empty afterwards.
  std::vector<PendingEvent> take_all();

  bool empty() const { return events_.empty(); }
  std::size_t size() const { return events_.size(); }

 private:
  struct Entry {
    std::string key;
    PendingEvent event;
  };
  std::deque<Entry> events_;
  std::size_t bytes_ = 0;
};

}  // namespace quorvane
