#pragma once
// The disk spool: batches that could not be delivered are appended, one JSON point per
// line, to files named by their creation time (Unix seconds, plain decimal). A file keeps
// receiving batches for resend.splittime seconds; afterwards the resender of its directory
// reads it back, and once it is older than resend.retentiontime it is deleted unsent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/status/statusor.h>

#include "agent/config/config.h"
#include "agent/funcs/metric.h"
#include "common/clock.h"

namespace vexolt::cache {

// Locks mu, trying until deadline; false when it stayed taken. (Polls rather than using a
// timed mutex, whose clock-based wait the thread sanitizer does not see.)
bool TryLockUntil(std::mutex& mu, std::chrono::steady_clock::time_point deadline);

// Values shared by the spool writer and both resenders; one set per agent.
struct SpoolState {
  // Name (creation time) of the spool file the writer last created. One value for both
  // spool directories.
  std::atomic<int64_t> storeTimeStamp{0};
  // Newest eligible file name a resend pass saw when it began. Shared by both resenders.
  std::atomic<int64_t> LatestFileName{0};
};

// A spool file found by a scan: its time and its directory entry name.
struct SpoolFile {
  int64_t time = 0;
  std::string name;
};

// Parses a directory entry name as a decimal integer (an optional sign, then digits).
// The error names the entry ("parsing \"notes\": invalid syntax").
absl::StatusOr<int64_t> ParseSpoolName(std::string_view name);

// Entry names of dir without "." and "..". The error text reads like "open <dir>: <reason>".
absl::StatusOr<std::vector<std::string>> ListDir(const std::string& dir);

// "<op> <path>: <reason of errno>".
std::string ErrnoText(std::string_view op, std::string_view path, int err);

// The eligible spool files of dir at time now (older than splittime, not older than
// retentiontime), ascending by time. Entries older than retentiontime are deleted; entries
// that are not spool files are logged and left alone. A missing or unreadable directory
// yields nothing.
std::vector<SpoolFile> getFileNameArr(int64_t now, const std::string& dir, int64_t splittime,
                                      int64_t retentiontime);

// Appends batches to the spool. Thread-safe: appends are serialised by an internal lock
// (the receive queue calls it under its own lock; shutdown spooling may call it from
// another thread).
class SpoolWriter {
 public:
  SpoolWriter(SpoolState& state, config::ConfigStore& cfg, common::Clock& clock)
      : state_(state), cfg_(cfg), clock_(clock) {}

  // Appends the batch to the current spool file of dir, choosing or creating that file.
  // Returns the number of points handed to the file (0 when the file could not be had).
  // With a deadline, gives up (returning 0, logging) when the lock is not free by then.
  int64_t startToStore(const std::string& dir, const funcs::Batch& batch,
                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // The name of the file to append to in dir: the newest spool file when it is at most
  // splittime old, otherwise a new empty file named after the current time (which then
  // becomes storeTimeStamp). Nothing when the directory or file cannot be had (logged).
  std::optional<std::string> getDataFileName(const std::string& dir);

  // Appends every point of batch to path as a JSON line through a 4096-byte buffer; a point
  // without JSON form (NaN or infinite value) becomes an empty line. Returns false when
  // the file could not be opened or a write failed (each failure is logged).
  static bool StoreThroughBuff(const std::string& path, const funcs::Batch& batch);

 private:
  int64_t storeLocked(const std::string& dir, const funcs::Batch& batch);

  SpoolState& state_;
  config::ConfigStore& cfg_;
  common::Clock& clock_;
  std::mutex mu_;
};

}  // namespace vexolt::cache
