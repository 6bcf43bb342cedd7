#pragma once
// Measuring a mounted filesystem with statfs, and a caller of statfs that never blocks its
// caller for longer than a time-out: statfs on a dead network or FUSE mount can wait in the
// kernel for ever.

#include <absl/status/statusor.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/host_paths.h"

namespace vexolt::sys {

// What the collector uses of struct statfs.
struct StatfsResult {
  uint64_t Blocks = 0;  // f_blocks
  uint64_t Bfree = 0;   // f_bfree
  uint64_t Bavail = 0;  // f_bavail
  uint64_t Frsize = 0;  // f_frsize
  uint64_t Files = 0;   // f_files
  uint64_t Ffree = 0;   // f_ffree
};

// statfs(path) or its error, carrying the system's text in lower case ("no such file or
// directory"). Blocks until the kernel answers.
absl::StatusOr<StatfsResult> Statfs(const std::string& path);

// Any statfs: the real one or a test's. Called from a worker thread of BoundedStatfs, so it
// must be safe to call from several threads at once.
using StatfsFn = std::function<absl::StatusOr<StatfsResult>(const std::string& path)>;

// One measured mount.
struct DeviceUsage {
  std::string MountDevice;
  std::string MountPoint;
  uint64_t BlocksAll = 0;   // Blocks * Frsize, bytes
  uint64_t BlocksUsed = 0;  // (Blocks - Bfree) * Frsize
  uint64_t BlocksFree = 0;  // Bavail * Frsize
  // (Blocks - Bfree) * 100 / (Blocks - Bfree + Bavail): the blocks reserved for the
  // superuser are left out, so a full filesystem reads 100. 100 when Blocks is 0.
  double BlocksUsedPercent = 0;
  double BlocksFreePercent = 0;  // 100 - BlocksUsedPercent
  uint64_t InodesAll = 0;
  uint64_t InodesUsed = 0;  // Files - Ffree
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;  // InodesUsed * 100 / Files; 100 when Files is 0
  double InodesFreePercent = 0;
  double ReadOnly = 0;  // the read-only flag as a number; 0 when it does not parse

  bool operator==(const DeviceUsage&) const = default;
};

// The usage of a mount from its statfs result. Unsigned 64-bit arithmetic; percents are not
// rounded.
DeviceUsage ComputeDeviceUsage(std::string_view mountDevice, std::string_view mountPoint,
                               std::string_view readOnly, const StatfsResult& st);

// statfs on the mount point as seen from here (paths.Host(mountPoint)), then
// ComputeDeviceUsage. The statfs error is returned as it is.
absl::StatusOr<DeviceUsage> BuildDeviceUsage(const std::string& mountDevice,
                                             const std::string& mountPoint,
                                             const std::string& readOnly,
                                             const common::HostPaths& paths,
                                             const StatfsFn& statfs = Statfs);

// "5s" for whole seconds, "200ms" otherwise.
std::string DurationText(std::chrono::milliseconds d);

// Runs statfs calls on a long-lived worker thread ("df-statfs") and waits for each at most
// the time-out.
//
// A call that has not returned in time is abandoned together with its worker: the worker
// ends by itself once the call returns, and a fresh worker serves the later calls, so in
// steady state no thread is created. While the abandoned call of a path is still in the
// kernel, calls for the same path are refused at once (not made again), so a dead mount
// costs one thread, whatever the number of cycles. TakeReturned() reports the paths whose
// abandoned call has come back since; from then on they are called normally.
//
// Not thread-safe: one caller thread at a time. A worker never touches this object (its
// state is shared with it), so destroying the caller while a call hangs is safe: idle
// workers are joined, a worker stuck in the kernel is detached.
class BoundedStatfs {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  explicit BoundedStatfs(StatfsFn statfs = Statfs,
                         std::chrono::milliseconds timeout = kDefaultTimeout);
  ~BoundedStatfs();
  BoundedStatfs(const BoundedStatfs&) = delete;
  BoundedStatfs& operator=(const BoundedStatfs&) = delete;

  enum class Kind {
    kReturned,  // the call returned in time; result holds its value or error
    kTimedOut,  // the call did not return in time and now hangs; result is an error
    kHanging,   // an earlier call of this path still hangs; not called; result is an error
  };
  struct Outcome {
    Kind kind;
    absl::StatusOr<StatfsResult> result;
  };

  // statfs(path), bounded by the time-out. label names the path in TakeReturned() (the path
  // itself when empty).
  Outcome Call(const std::string& path, std::string_view label = {});

  // Labels of the hung calls that have returned since the last ask, in path order; their
  // workers are joined, and their paths are called again from now on.
  std::vector<std::string> TakeReturned();

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Calls abandoned and still in the kernel.
  size_t HangingForTest();
  // Worker threads started since construction.
  int WorkersStartedForTest() const { return workers_started_; }

 private:
  struct State;
  struct Worker {
    std::shared_ptr<State> state;
    std::jthread thread;
    std::string label;
  };
  static void Run(std::stop_token st, std::shared_ptr<State> state);
  static bool Returned(State& state);

  const std::shared_ptr<const StatfsFn> statfs_;
  const std::chrono::milliseconds timeout_;
  std::optional<Worker> current_;
  std::map<std::string, Worker> hanging_;  // by path
  int workers_started_ = 0;
};

}  // namespace vexolt::sys
