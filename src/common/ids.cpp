/*
 * Builds random version-4 UUID text from kernel random bytes, and UTC RFC 3339 timestamps from a
 * nanosecond instant. now_timestamp reads the realtime clock and passes the instant to
 * format_timestamp. No state is shared between calls.
 */
#include "common/ids.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/hex.h"

namespace quorvane {

namespace {

// Fills the buffer from the kernel's cryptographically secure random source. The source is
// taken to be always available; an error other than an interruption is unrecoverable.
void fill_random(std::uint8_t* data, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    // getrandom may return fewer bytes than asked, so each pass continues from where the last one
    // stopped.
    const ssize_t n = getrandom(data + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string new_id() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

  // 32 digits grouped 8-4-4-4-12.
  std::string id = lower_hex(bytes);
  // Positions count the dashes already inserted: 8 and then 13, 18, 23 turn 32 digits into 36
  // characters.
  for (const std::size_t dash : {8u, 13u, 18u, 23u}) id.insert(dash, 1, '-');
  return id;
}

std::string format_timestamp(std::chrono::sys_time<std::chrono::nanoseconds> when) {
  using namespace std::chrono;
  // floor rounds toward the earlier day, so an instant before 1970 still gets a time of day in the
  // range 0 to 24 hours.
  const auto day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> time{when - day};
  const auto nanos = static_cast<long>(time.subseconds().count());

  char buffer[64];
  int length = std::snprintf(
      buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02ld", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
      static_cast<long>(time.seconds().count()));
  // The shortest of 3, 6 or 9 digits that holds the fraction exactly.
  if (nanos != 0) {
    // Example: 120000 ns is not a whole millisecond but is a whole microsecond, so it prints
    // ".000120"; 500000000 ns prints ".500".
    if (nanos % 1'000'000 == 0) {
      length += std::snprintf(buffer + length, sizeof buffer - length, ".%03ld", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      length += std::snprintf(buffer + length, sizeof buffer - length, ".%06ld", nanos / 1'000);
    } else {
      length += std::snprintf(buffer + length, sizeof buffer - length, ".%09ld", nanos);
    }
  }
  std::string text(buffer, static_cast<std::size_t>(length));
  text += "+00:00";
  return text;
}

std::string now_timestamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Seconds and nanoseconds are added in nanoseconds, so the sub-second part survives into the
  // text.
  const std::chrono::sys_time<std::chrono::nanoseconds> when{std::chrono::seconds(now.tv_sec) +
                                                             std::chrono::nanoseconds(now.tv_nsec)};
  return format_timestamp(when);
}

}  // namespace quorvane
