// A memory failure as a value: for work whose size comes from outside (a document's text,
// its passages), running out of memory is a failure of that one piece of work, not of the
// command or the process.
#pragma once

#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace quorvane {

// The text of work that ran out of memory.
inline constexpr std::string_view kOutOfMemoryText = "out of memory";

// `work()`'s value, or nullopt when it failed for memory: std::bad_alloc, or std::length_error
// (a size beyond what a container can hold). Other exceptions pass through. Called inside a
// lock's scope, it keeps such a failure from leaving the lock guard by an exception (which
// would poison the lock). Any thread.
template <class Work>
auto unless_out_of_memory(Work&& work) -> std::optional<decltype(std::forward<Work>(work)())> {
  try {
    return std::forward<Work>(work)();
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

}  // namespace quorvane
