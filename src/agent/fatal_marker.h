#pragma once
// The start marker appended to "fatal.log" in the log directory at every start.

#include <chrono>
#include <string>

namespace vexolt::agent {

// "2026-12-15 04:30:12.123456789 +0000 UTC m=+0.012345678": local time with the fraction
// (trailing zeros dropped), zone offset and abbreviation, then seconds since process start.
std::string FormatStartTime(std::chrono::system_clock::time_point now, std::chrono::nanoseconds since_start);

// Seconds since the process started (monotonic).
std::chrono::nanoseconds SinceProcessStart();

// Appends "agent start time: <time>\n" to <logdir>/fatal.log (0660), logging failures.
void WriteStartMarker(const std::string& logdir);

}  // namespace vexolt::agent
