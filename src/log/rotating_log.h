#pragma once
// One installed logger: the files of one directory, prefix and suffix, rotated by size,
// by date and when the current file disappears.
//
// File names are dir + "/" + prefix + YYYYMMDD (year without leading zeros) + index + suffix.
// Every admitted log call runs Check() (serialised by a mutex, inline on the caller's
// thread): every 100th call compares the open file's size with the limit and moves on to the
// next index; every other call checks that today's file of the current index exists by name
// and (re)opens it when it does not. Lines go to one FileWriter, whose queue also carries the
// file switches, so the order of lines is kept across a switch.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <absl/status/statusor.h>

#include "log/file_writer.h"
#include "log/log.h"

namespace vexolt::log {

struct RotatingLogSettings {
  std::string dir;     // a single trailing "/" is removed; "" means "."
  std::string prefix;
  std::string suffix;
  int64_t size_bytes = 0;
};

class RotatingLog {
 public:
  // Chooses the file of today (see ChooseIndex), creates the directory and opens the file.
  // The error names the path that could not be created or opened.
  static absl::StatusOr<std::unique_ptr<RotatingLog>> Open(RotatingLogSettings settings, Level level);

  // Writes every queued line and closes the file.
  ~RotatingLog() = default;

  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void set_level(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }

  // Counts one log call and runs its rotation check. Any thread.
  void Check();
  // Formats the header with the log clock and queues the line. Any thread.
  void Write(Level level, std::string_view message);
  // Waits (at most timeout) until the lines queued so far are written.
  bool Flush(std::chrono::milliseconds timeout) { return writer_.Flush(timeout); }

 private:
  RotatingLog(RotatingLogSettings settings, Level level, int64_t date, int64_t index, int fd);
  // Opens path for appending and hands it to the writer. Called with mu_ held.
  void OpenAndSwitch(const std::string& path);
  // Today's file of the current index. Called with mu_ held.
  const std::string& CurrentPath();

  const RotatingLogSettings settings_;
  std::atomic<int> level_;

  std::mutex mu_;             // serialises the rotation checks
  int64_t count_ = 0;         // log calls counted
  int64_t index_;             // current file index
  int fd_;                    // the open file (for its size); owned by writer_
  int64_t clock_sec_ = 0;     // second for which date_ was computed
  int64_t date_;              // local date YYYYMMDD of clock_sec_
  int64_t path_date_ = -1;    // date and index that path_ names
  int64_t path_index_ = -1;
  std::string path_;          // today's file of the current index

  FileWriter writer_;
};

// File name of a date (YYYYMMDD) and index.
std::string LogFileName(const RotatingLogSettings& s, int64_t date, int64_t index);

// Index of a file name: after cutting dir + "/" from the front, the first match of
// prefix, eight digits, (any text), suffix (prefix and suffix as RE2 text); the captured
// text as a decimal number. nullopt when the name lacks the directory, nothing matches or
// the captured text is not a number.
std::optional<int64_t> IndexFromName(const RotatingLogSettings& s, std::string_view path);

// Index to write on date: the most recently modified file whose name starts with today's stem
// (later name on equal times) gives its index (0 when its name yields none), plus one when it
// is already larger than the size limit; 0 when there is no such file.
int64_t ChooseIndex(const RotatingLogSettings& s, int64_t date);

}  // namespace vexolt::log
