#pragma once
// The disk spool: batches that could not be delivered are appended, one JSON point per
// line, to files named by their creation time (Unix seconds, plain decimal). A file keeps
// receiving batches for resend.splittime seconds; afterwards the resender of its directory
// reads it back, and once it is older than resend.retentiontime it is deleted unsent.
//
// Only regular files with a decimal name are spool files; every other entry (symlinks,
// directories, other names) is logged once and left alone. The one exception is a spool
// file's progress companion "<name>.progress", written by the resender: the number of
// lines of the file already delivered (or skipped), so that a file resent part-way goes on
// where it stopped. It lives and dies with its spool file.
//
// Hand-over between writer and resender: the writer appends only to a file that is
// neither named in the future nor older than splittime nor sealed; the resender seals a
// file (under the same lock the writer holds while it chooses and appends) before it reads
// or deletes it. A sealed file never receives another line, even when the clock steps back.

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <absl/status/status.h>
#include <absl/status/statusor.h>

#include "agent/config/config.h"
#include "agent/funcs/metric.h"
#include "common/clock.h"
#include "common/profiled_mutex.h"

namespace vexolt::cache {

// Locks mu, trying until deadline; false when it stayed taken. (Polls rather than using a
// timed mutex, whose clock-based wait the thread sanitizer does not see.)
template <typename Mutex>
bool TryLockUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (mu.try_lock()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A file descriptor, closed when it goes.
struct Fd {
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int fd;
};

// Opens path for a spool's use: never through a link (O_NOFOLLOW), never waiting on a FIFO
// (O_NONBLOCK), close-on-exec, with the given access flags and creation mode; then checks
// that it is a regular file (its status in *st when given). Errors: "open <path>: <reason>"
// (Unavailable), or "<path> is not a regular file" (FailedPrecondition).
absl::Status OpenRegular(const std::string& path, int flags, mode_t mode, Fd& out, struct stat* st = nullptr);

// Retention used when resend.retentiontime is 0 or below: one day.
inline constexpr int64_t kDefaultRetention = 86400;

// Values shared by the spool writer and both resenders; one set per agent.
class SpoolState {
 public:
  // Name (creation time) of the spool file the writer last created. One value for both
  // spool directories.
  std::atomic<int64_t> storeTimeStamp{0};

  // Seals file `name` of dir for reading or deletion when the writer may no longer append
  // to it at time now: it is older than splittime or named in the future. Waits while an
  // append is in progress. False when the file is still current (then nothing changes).
  bool Seal(const std::string& dir, int64_t name, int64_t now, int64_t splittime);
  // Forgets the seal of a file that was deleted (a new file of that name is a new file).
  void Unseal(const std::string& dir, int64_t name);

  // True the first time an entry of dir is reported (log it then), false afterwards.
  // Entries of dir not in present are forgotten, so an entry that comes back is reported
  // again.
  bool FirstNotice(const std::string& dir, const std::string& entry);
  void KeepNotices(const std::string& dir, const std::vector<std::string>& present);

  // resend.retentiontime, or kDefaultRetention (with one WARN line per agent) when the
  // configured value is 0 or below.
  int64_t Retention(int64_t configured);

 private:
  friend class SpoolWriter;
  // Held by the writer while it chooses a file and appends to it, and by Seal.
  common::ProfiledMutex mu_;
  std::map<std::string, std::set<int64_t>> sealed_;  // by normalised directory
  std::mutex notice_mu_;
  std::map<std::string, std::set<std::string>> noticed_;
  std::atomic<bool> retention_warned_{false};
};

// The key of a directory in SpoolState: the path in lexically normal form, without a
// trailing separator.
std::string SpoolDirKey(const std::string& dir);

// A spool file found by a scan: its time and its directory entry name.
struct SpoolFile {
  int64_t time = 0;
  std::string name;
};

// Parses a directory entry name as a decimal integer (an optional sign, then digits).
// The error names the entry ("parsing \"notes\": invalid syntax").
absl::StatusOr<int64_t> ParseSpoolName(std::string_view name);

// Name of the progress companion of spool file name.
std::string ProgressName(std::string_view name);
// True when entry is the progress companion of a decimal-named file (or its temporary).
bool IsProgressName(std::string_view entry);

// Lines of spool file name in dir already delivered or skipped (0 when none are recorded).
int64_t ReadProgress(const std::string& dir, const std::string& name);
// Records lines of name as done: written to a temporary companion, then renamed over it.
absl::Status WriteProgress(const std::string& dir, const std::string& name, int64_t lines);
// Removes name and its companion. An error names the spool file that could not be removed.
absl::Status RemoveSpoolFile(const std::string& dir, const std::string& name);

// The eligible spool files of dir at time now, ascending by time: older than splittime and
// not older than retentiontime, and files named in the future (a clock stepped back, or a
// stray file), which are resent like any other. Files older than retentiontime are sealed
// and deleted, each with one WARN line giving the file and its points not yet delivered.
// Entries that are not spool files are logged once each (through state) and left alone;
// progress companions whose spool file is gone are removed. A missing or unreadable
// directory yields nothing.
std::vector<SpoolFile> getFileNameArr(int64_t now, const std::string& dir, int64_t splittime,
                                      int64_t retentiontime, SpoolState& state);

// Appends batches to the spool. Thread-safe: appends are serialised by an internal lock
// (the receive queue calls it under its own lock; shutdown spooling may call it from
// another thread).
class SpoolWriter {
 public:
  SpoolWriter(SpoolState& state, config::ConfigStore& cfg, common::Clock& clock)
      : state_(state), cfg_(cfg), clock_(clock) {}

  // Appends the batch to the current spool file of dir, choosing or creating that file.
  // Returns the number of points written to the file (0 when no file could be had).
  // With a deadline, gives up (returning 0, logging) when the lock is not free by then.
  // Failures are logged once per streak (ERROR), and once when writing works again (INFO,
  // with the streak's counts and its first error).
  int64_t startToStore(const std::string& dir, const funcs::Batch& batch,
                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // The name of the file to append to in dir: the newest spool file that is at most
  // splittime old, not named in the future and not sealed; otherwise a new empty file
  // named after the current time (which then becomes storeTimeStamp). The error tells
  // why no file could be had. Call with the state's lock held (startToStore does).
  absl::StatusOr<std::string> getDataFileName(const std::string& dir);

  // Appends every point of batch to path as a JSON line through a 4096-byte buffer; a point
  // without JSON form (NaN or infinite value) becomes an empty line. The file is opened
  // without following links and only a regular file is written; a last line without its
  // line feed (a write cut short) is ended first. Returns the number of points written
  // whole, or the error when none could be (the error of a later failure goes to *err).
  static absl::StatusOr<int64_t> StoreThroughBuff(const std::string& path, const funcs::Batch& batch,
                                                  absl::Status* err = nullptr);

 private:
  int64_t storeLocked(const std::string& dir, const funcs::Batch& batch);
  // True when the writer may append to file name of dir (key) at time now.
  bool Writable(const std::string& key, int64_t name, int64_t now, int64_t splittime);
  void Failed(const std::string& dir, int64_t lost, const absl::Status& why);
  void Succeeded(const std::string& dir);

  struct Streak {
    int64_t failures = 0;
    int64_t lost = 0;
    std::string first_error;
  };

  SpoolState& state_;
  config::ConfigStore& cfg_;
  common::Clock& clock_;
  common::ProfiledMutex mu_;
  std::map<std::string, Streak> streaks_;  // failing directories, guarded by mu_
};

}  // namespace vexolt::cache
