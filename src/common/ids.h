// Identifiers and timestamps of stored rows.
//
// new_id: a random UUID of version 4 from the OS's secure random source, as 36 lower-case
// characters (8-4-4-4-12). now_timestamp: the current UTC time as RFC 3339 text with the
// offset "+00:00" (never "Z") and a fraction only when the sub-second part is not zero, of
// 3, 6 or 9 digits, the shortest that is exact; comparing two such texts orders them in
// time. Both are thread-safe and never fail.
#pragma once

#include <chrono>
#include <string>

namespace quorvane {

std::string new_id();

std::string now_timestamp();

// The timestamp text of a given instant (what now_timestamp formats).
std::string format_timestamp(std::chrono::sys_time<std::chrono::nanoseconds> when);

}  // namespace quorvane
