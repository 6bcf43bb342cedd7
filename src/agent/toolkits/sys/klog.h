#pragma once
// The kernel-log monitor's reading side: parsing of classic system-log lines, the keyword
// search, the record file of the last handled line, the follower of the system log and the
// list of matches that the KernelLog collector empties at every collection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <absl/status/status.h>

#include "agent/config/klog_conf.h"

namespace vexolt::common {
class Clock;
}

namespace vexolt::sys {

// One kernel line of the system log.
struct klogInfo {
  int64_t timeStamp = 0;   // Unix seconds
  std::string facility;    // always "kernel"
  std::string message;     // the text after the header (and after the uptime stamp)
};

// The time of a line header "Mon D hh:mm:ss" (month abbreviation Jan..Dec, day in one or two
// digits, optionally preceded by one more blank, 24-hour clock with two-digit fields) in
// Unix seconds, read as local wall-clock time. The header carries no year: the year is the
// one that puts the time as late as possible but not more than one day after `now`, so a
// December line read in January belongs to last year. nullopt when the text does not parse.
std::optional<int64_t> formatTime(std::string_view month, std::string_view day, std::string_view clock,
                                  std::chrono::system_clock::time_point now);

// Parses "Mon D hh:mm:ss host kernel: [uptime] message". nullopt when the line is not a
// kernel line: fewer than 6 blank-separated fields, a program field whose part before the
// first ":" is not exactly "kernel", a header time that does not parse, or nothing after the
// program field. The message may be empty.
std::optional<klogInfo> analysisKlogString(std::string_view line, std::chrono::system_clock::time_point now);

// The Name of the first keyword (in list order) whose RE2 expression is found anywhere in
// the message. An expression that does not compile never matches (logged once per
// process). An empty list is logged at ERROR and matches nothing. Any thread.
std::optional<std::string> errorKeywordMatch(std::string_view message, const std::vector<config::KlogConf>& items);

// The record file: the Unix time of the last handled kernel line, plain digits.
std::string RecordPath(const std::string& logdir);
inline constexpr int kRecordRead = 0;
inline constexpr int kRecordWrite = 1;
// Read mode: t = the recorded time, 0 when the file cannot be read, is empty or holds no
// number before its first blank (each logged at ERROR); returns OK. Write mode: writes t at
// the start of the file (created 0777 less the umask, never truncated). Any other mode:
// "bad option".
absl::Status readOrWriteData(const std::string& path, int option, int64_t& t);
// Write mode of readOrWriteData.
absl::Status writeDateToFile(const std::string& path, int64_t t);

// The matches since the last collection: one keyword Name per match, in order. The follower
// appends, the collector takes. Thread-safe. Bounded: while kMaxItems matches are waiting
// (no collection runs) further ones are dropped, with one WARN line per such streak.
class kernelLogAlarm {
 public:
  static constexpr size_t kMaxItems = 100000;

  void Append(std::string name);
  // Everything appended since the last Take, emptying the list.
  std::vector<std::string> Take();
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> Items;  // guarded by mu_
  bool overflowing_ = false;       // guarded by mu_
};

// Follows a text file by path, the way a log file is written and rotated: every complete
// line from the file's first line on, in order, without its line end; at the end of the
// file it waits for more. When the file is moved away or removed, the old file is still
// read until a new file appears at the path, which is then read from its start; a truncated
// file is read again from its start; a missing file (or directory) is waited for. Changes
// are noticed through inotify; every wait is a poll of at most 250 ms, so a stop is
// noticed promptly.
class LogFollower {
 public:
  using LineFn = std::function<void(std::string_view)>;

  // A line longer than this is delivered in pieces of this size.
  static constexpr size_t kMaxLine = 1 << 20;

  explicit LogFollower(std::string path);
  ~LogFollower();
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  // Runs until stop is requested, calling on_line on this thread. Set-up failures (no
  // inotify, a missing directory) are logged once and retried every few seconds.
  void Follow(std::stop_token st, const LineFn& on_line);

  // Files opened so far (the first one and every one after a rotation). Any thread.
  int64_t Opens() const;
  // Failed set-ups so far (no inotify, no directory to watch). Any thread.
  int64_t SetUpFailures() const;

 private:
  struct State;
  std::string path_;
  std::unique_ptr<State> s_;
};

// The follower of the kernel-log monitor, for the life of its thread: waits (3 s steps)
// until keywords are installed in `conf`, reads the record file in `logdir`, follows
// `messages` and, for every kernel line not older than the last handled one, appends the
// matching keyword to `alarm` and records the line's time. Returns when stop is requested.
void CollectKernelLog(const std::string& logdir, const std::string& messages, const config::KlogConfCache& conf,
                      kernelLogAlarm& alarm, common::Clock& clock, std::stop_token st);

}  // namespace vexolt::sys
