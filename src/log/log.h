#pragma once
// The agent's own rotating log.
//
// Lines are formatted on the caller's thread and written by one writer thread per
// installed logger; files rotate by size (checked every 100 calls), by date and when the
// current file disappears. Any thread may log at any time, also before InitLogger (the
// default logger is then installed: directory "log", prefix "tessaro_", level DEBUG).
//
// Messages use fmt syntax ({} placeholders). The operand forms (DEBUG, INFO, ...) join
// their operands with single blanks and end the line with a line feed.

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <absl/status/status.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vexolt::common {
class Clock;
}

namespace vexolt::log {

enum class Level : int { kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// What InitLogger uses for an empty directory, prefix and suffix. Log cleanup uses the same
// values, so that it finds the files the logger writes.
inline constexpr std::string_view kDefaultDir = "log";
inline constexpr std::string_view kDefaultPrefix = "tessaro_";
inline constexpr std::string_view kDefaultSuffix = ".log";

struct Options {
  std::string dir;
  std::string prefix;
  std::string suffix;
  int64_t size_mib = 0;
  std::string level;
};

// Installs a new process-wide logger (defaults applied to empty values). On failure prints
// "Init Logger fail: <error>" on standard output and ends the process with status 255.
void InitLogger(const std::string& logdir, const std::string& logprefix, const std::string& logsuffix,
                int64_t logsize, const std::string& loglevel);

// The same, returning the failure instead of ending the process (tests, reload checks).
absl::Status TryInitLogger(const Options& opts);

// Sets the level of the installed logger by name ("DEBUG"/"debug", "INFO"/"info",
// "WARN"/"warn", "ERROR"/"error"; anything else gives INFO).
void SetLogLevel(std::string_view level);

// Level for a configuration name; empty gives DEBUG when empty_is_debug, else INFO.
Level ParseLevel(std::string_view name, bool empty_is_debug);

// Waits until the lines logged so far are written (at most one second); the logger stays
// installed. Also runs at process exit, so the last lines before exit() reach the file.
void Flush();

// For the end of the process: waits until the lines logged so far are written (at most one
// second) and keeps the installed logger as the sink until the process ends, so lines that
// other threads still log reach its file. From now on no default logger is installed: with
// no logger installed, lines are dropped rather than written into the working directory.
// InitLogger still works afterwards. Call it before every deliberate exit.
void Shutdown();

// True when a logger is installed.
bool Installed();

// Tests: writes every queued line, closes the files and removes the installed logger;
// logging afterwards installs the default logger again (also after Shutdown).
void ResetForTest();

// Clock used for line headers, file dates and the console log (tests). nullptr restores
// the real clock.
void SetClockForTest(common::Clock* clock);

namespace internal {
// Counts the call for the rotation checks; returns true when a line of this level is to be
// written. DEBUG and INFO below the level return false without counting.
bool Admit(Level level);
// Formats the header and queues the line. Call only after Admit returned true.
void Emit(Level level, std::string_view message);

template <typename... Args>
std::string JoinOperands(const Args&... args) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), fmt::format_to(std::back_inserter(out), "{}", args), first = false), ...);
  out += '\n';
  return out;
}
}  // namespace internal

#define VEXOLT_DEFINE_LOG_LEVEL(NAME, LEVEL)                                     \
  template <typename... Args>                                                     \
  inline void NAME##F(fmt::format_string<Args...> f, Args&&... args) {            \
    if (!internal::Admit(LEVEL)) return;                                          \
    fmt::memory_buffer buf;                                                       \
    fmt::format_to(std::back_inserter(buf), f, std::forward<Args>(args)...);      \
    internal::Emit(LEVEL, std::string_view(buf.data(), buf.size()));              \
  }                                                                               \
  template <typename... Args>                                                     \
  inline void NAME(const Args&... args) {                                         \
    if (!internal::Admit(LEVEL)) return;                                          \
    internal::Emit(LEVEL, internal::JoinOperands(args...));                      \
  }

VEXOLT_DEFINE_LOG_LEVEL(DEBUG, Level::kDebug)
VEXOLT_DEFINE_LOG_LEVEL(INFO, Level::kInfo)
VEXOLT_DEFINE_LOG_LEVEL(WARN, Level::kWarn)
VEXOLT_DEFINE_LOG_LEVEL(ERROR, Level::kError)
#undef VEXOLT_DEFINE_LOG_LEVEL

// Console log on standard error: "YYYY/MM/DD hh:mm:ss file.cc:123: message".
void ConsoleWrite(const char* file, int line, std::string_view message);

}  // namespace vexolt::log

#define VEXOLT_CONSOLE(...) ::vexolt::log::ConsoleWrite(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
