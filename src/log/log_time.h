#pragma once
// Time helpers of the logger: the clock in use, local calendar time, and the line header.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "log/log.h"

namespace vexolt::log::detail {

// The clock for headers and file dates: the one set by SetClockForTest, else the real one.
common::Clock& LogClock();
void SetLogClock(common::Clock* clock);

struct CivilTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Local calendar time of a Unix second.
CivilTime LocalCivil(int64_t unix_sec);

// Local date as year * 10000 + month * 100 + day.
int64_t LocalDate(int64_t unix_sec);

// Unix seconds (floored) and the microseconds within that second.
void SplitMicros(std::chrono::system_clock::time_point t, int64_t* sec, int* micro);

// Longest header FormatHeader writes.
inline constexpr size_t kMaxHeader = 64;

// Writes "[YYYY-MM-DD hh:mm:ss.<micro>] [LEVEL]" for time t into out (kMaxHeader bytes) and
// returns its length. Each thread keeps the text of the last second it formatted.
size_t FormatHeader(std::chrono::system_clock::time_point t, Level level, char* out);

// "[DEBUG]", "[INFO]", "[WARN]" or "[ERROR]".
const char* LevelTag(Level level);

}  // namespace vexolt::log::detail
