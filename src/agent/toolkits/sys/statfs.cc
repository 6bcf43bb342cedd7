#include "agent/toolkits/sys/statfs.h"

#include <errno.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/vfs.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "agent/toolkits/sys/text.h"
#include "common/file.h"

namespace vexolt::sys {

absl::StatusOr<StatfsResult> Statfs(const std::string& path) {
  struct statfs st {};
  int rc;
  do {
    rc = ::statfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    return absl::Status(absl::ErrnoToStatusCode(err), file::ErrnoText(err));
  }
  StatfsResult r;
  r.Blocks = st.f_blocks;
  r.Bfree = st.f_bfree;
  r.Bavail = st.f_bavail;
  r.Frsize = st.f_frsize;
  r.Files = st.f_files;
  r.Ffree = st.f_ffree;
  return r;
}

DeviceUsage ComputeDeviceUsage(std::string_view mountDevice, std::string_view mountPoint,
                               std::string_view readOnly, const StatfsResult& st) {
  DeviceUsage u;
  u.MountDevice = std::string(mountDevice);
  u.MountPoint = std::string(mountPoint);
  const uint64_t used = st.Blocks - st.Bfree;
  u.BlocksAll = st.Blocks * st.Frsize;
  u.BlocksUsed = used * st.Frsize;
  u.BlocksFree = st.Bavail * st.Frsize;
  u.BlocksUsedPercent =
      st.Blocks == 0 ? 100.0
                     : static_cast<double>(used) * 100 / static_cast<double>(used + st.Bavail);
  u.BlocksFreePercent = 100 - u.BlocksUsedPercent;
  u.InodesAll = st.Files;
  u.InodesFree = st.Ffree;
  u.InodesUsed = st.Files - st.Ffree;
  u.InodesUsedPercent =
      st.Files == 0 ? 100.0
                    : static_cast<double>(u.InodesUsed) * 100 / static_cast<double>(st.Files);
  u.InodesFreePercent = 100 - u.InodesUsedPercent;
  if (auto ro = ParseFloat(readOnly); ro.ok()) u.ReadOnly = *ro;
  return u;
}

absl::StatusOr<DeviceUsage> BuildDeviceUsage(const std::string& mountDevice,
                                             const std::string& mountPoint,
                                             const std::string& readOnly,
                                             const common::HostPaths& paths,
                                             const StatfsFn& statfs) {
  auto st = statfs(paths.Host(mountPoint));
  if (!st.ok()) return st.status();
  return ComputeDeviceUsage(mountDevice, mountPoint, readOnly, *st);
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// ---------------------------------------------------------------------------------------
// BoundedStatfs

// Shared by the caller and one worker; outlives whichever of them ends last.
struct BoundedStatfs::State {
  explicit State(std::shared_ptr<const StatfsFn> fn) : statfs(std::move(fn)) {}

  const std::shared_ptr<const StatfsFn> statfs;
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<std::string> request;                   // the path to measure next
  std::optional<absl::StatusOr<StatfsResult>> result;  // the answer to the last request
  bool abandoned = false;  // the caller stopped waiting; the worker ends after its call
  bool returned = false;   // the abandoned call has come back
};

BoundedStatfs::BoundedStatfs(StatfsFn statfs, std::chrono::milliseconds timeout)
    : statfs_(std::make_shared<const StatfsFn>(std::move(statfs))), timeout_(timeout) {}

BoundedStatfs::~BoundedStatfs() {
  // An idle worker ends on the stop request and is joined by its jthread.
  current_.reset();
  for (auto& [path, worker] : hanging_) {
    if (!Returned(*worker.state)) {
      // Still inside statfs in the kernel: it cannot be joined or interrupted. It owns its
      // state and touches nothing else; it ends when the call returns, at the latest with
      // the process.
      worker.thread.detach();
    }
  }
  hanging_.clear();
}

void BoundedStatfs::Run(std::stop_token st, std::shared_ptr<State> s) {
  pthread_setname_np(pthread_self(), "df-statfs");
  std::unique_lock lk(s->mu);
  while (s->cv.wait(lk, st, [&] { return s->request.has_value(); })) {
    const std::string path = std::move(*s->request);
    s->request.reset();
    lk.unlock();
    auto r = (*s->statfs)(path);
    lk.lock();
    s->result = std::move(r);
    if (s->abandoned) {
      s->returned = true;
      return;
    }
    s->cv.notify_all();
  }
}

bool BoundedStatfs::Returned(State& state) {
  std::lock_guard lk(state.mu);
  return state.returned;
}

BoundedStatfs::Outcome BoundedStatfs::Call(const std::string& path, std::string_view label) {
  if (hanging_.contains(path)) {
    return {Kind::kHanging,
            absl::UnavailableError("statfs not called: an earlier call has not returned yet")};
  }
  if (!current_) {
    auto state = std::make_shared<State>(statfs_);
    current_.emplace(Worker{state, std::jthread(Run, state), {}});
    ++workers_started_;
  }
  State& s = *current_->state;
  std::unique_lock lk(s.mu);
  s.result.reset();
  s.request = path;
  s.cv.notify_all();
  if (s.cv.wait_for(lk, timeout_, [&] { return s.result.has_value(); })) {
    absl::StatusOr<StatfsResult> r = std::move(*s.result);
    s.result.reset();
    return {Kind::kReturned, std::move(r)};
  }
  // Give the call up; the worker sees this when it returns and ends.
  s.abandoned = true;
  lk.unlock();
  current_->label = label.empty() ? path : std::string(label);
  hanging_.emplace(path, std::move(*current_));
  current_.reset();
  return {Kind::kTimedOut, absl::DeadlineExceededError(fmt::format(
                               "statfs has not returned after {}", DurationText(timeout_)))};
}

std::vector<std::string> BoundedStatfs::TakeReturned() {
  std::vector<std::string> out;
  for (auto it = hanging_.begin(); it != hanging_.end();) {
    if (!Returned(*it->second.state)) {
      ++it;
      continue;
    }
    it->second.thread.join();  // it has stored its answer and is leaving
    out.push_back(std::move(it->second.label));
    it = hanging_.erase(it);
  }
  return out;
}

size_t BoundedStatfs::HangingForTest() {
  size_t n = 0;
  for (auto& [path, worker] : hanging_) n += Returned(*worker.state) ? 0 : 1;
  return n;
}

}  // namespace vexolt::sys
