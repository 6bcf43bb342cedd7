/*
 * Time helpers for log output: a replaceable clock, local calendar conversion, yyyymmdd dates and
 * the line header, whose date-and-seconds text each thread caches.
 */
#include "log/log_time.h"

#include <time.h>

#include <atomic>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/clock.h"

namespace vexolt::log::detail {

namespace {
std::atomic<common::Clock*> g_clock{nullptr};
}  // namespace

common::Clock& LogClock() {
  // The acquire load pairs with the release store in SetLogClock; nullptr selects the system
  // clock.
  common::Clock* c = g_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : common::SystemClock();
}

void SetLogClock(common::Clock* clock) { g_clock.store(clock, std::memory_order_release); }

CivilTime LocalCivil(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  localtime_r(&t, &tm);
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

int64_t LocalDate(int64_t unix_sec) {
  CivilTime c = LocalCivil(unix_sec);
  // 2024-03-05 gives 20240305.
  return int64_t{c.year} * 10000 + c.month * 100 + c.day;
}

void SplitMicros(std::chrono::system_clock::time_point t, int64_t* sec, int* micro) {
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  int64_t s = us / 1'000'000;
  int64_t rem = us % 1'000'000;
  // Division truncates toward zero, so before the epoch the remainder is negative; -1 µs becomes
  // second -1 with 999999 µs.
  if (rem < 0) {
    rem += 1'000'000;
    --s;
  }
  *sec = s;
  *micro = static_cast<int>(rem);
}

const char* LevelTag(Level level) {
  switch (level) {
    case Level::kDebug:
      return "[DEBUG]";
    case Level::kInfo:
      return "[INFO]";
    case Level::kWarn:
      return "[WARN]";
    case Level::kError:
      return "[ERROR]";
  }
  // Reached only for a value outside the four enumerators.
  return "[INFO]";
}

size_t FormatHeader(std::chrono::system_clock::time_point t, Level level, char* out) {
  // The date and time up to the seconds change once a second: keep them per thread.
  thread_local int64_t cached_sec = std::numeric_limits<int64_t>::min();
  thread_local char cached[40];
  thread_local size_t cached_len = 0;

  int64_t sec;
  int micro;
  SplitMicros(t, &sec, &micro);
  // Only a new second reformats the calendar text; lines within the same second reuse it.
  if (sec != cached_sec) {
    CivilTime c = LocalCivil(sec);
    auto r = fmt::format_to_n(cached, sizeof(cached), "[{}-{:02}-{:02} {:02}:{:02}:{:02}.", c.year, c.month,
                              c.day, c.hour, c.minute, c.second);
    // format_to_n reports the untruncated size, so the length is capped at the buffer.
    cached_len = std::min(r.size, sizeof(cached));
    cached_sec = sec;
  }
  std::memcpy(out, cached, cached_len);
  // Microseconds print unpadded: 7 µs gives ".7] " and 123456 µs gives ".123456] ".
  char* p = fmt::format_to(out + cached_len, "{}] ", micro);
  const char* tag = LevelTag(level);
  size_t tag_len = std::strlen(tag);
  std::memcpy(p, tag, tag_len);
  return static_cast<size_t>(p - out) + tag_len;
}

}  // namespace vexolt::log::detail
