#pragma once
// Mutexes that can tell where the agent waits for its own locks. They wrap std::mutex and
// std::shared_mutex (so thread sanitizers still see ordinary mutexes) and behave exactly
// like them; when a lock is not free at once and contention recording is on, the wait is
// timed and recorded with the waiter's stack. While recording is off the only extra work on
// a busy lock is one try_lock and one relaxed load.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vexolt::common {

namespace contention {

// Recording is on while at least one Enable() has no matching Disable() yet.
void Enable();
void Disable();
bool Enabled();

struct Sample {
  std::vector<uintptr_t> stack;  // return addresses, innermost first
  int64_t count = 0;             // waits with this stack
  int64_t wait_ns = 0;           // their summed waiting time
};

// Every wait recorded since the process started, by stack.
std::vector<Sample> Snapshot();
// What was recorded between two snapshots (samples without new waits are left out).
std::vector<Sample> Since(const std::vector<Sample>& before, const std::vector<Sample>& after);
// The legacy contention text that pprof reads: "--- contention", "cycles/second = ...",
// then "<wait> <count> @ 0x... 0x..." per stack; waits are counted in nanoseconds.
std::string LegacyText(const std::vector<Sample>& samples);

// Records one wait of wait_ns for the caller's stack from the frame that holds the return
// address from (the frames of the lock itself are left out); the whole stack when from is
// not on it.
void RecordWait(int64_t wait_ns, const void* from);

}  // namespace contention

class ProfiledMutex {
 public:
  ProfiledMutex() = default;
  ProfiledMutex(const ProfiledMutex&) = delete;
  ProfiledMutex& operator=(const ProfiledMutex&) = delete;

  void lock() {
    if (mu_.try_lock()) return;
    lockSlow();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

  // Threads blocked in lock() at this moment.
  int Waiters() const { return waiters_.load(std::memory_order_relaxed); }

 private:
  void lockSlow();
  std::mutex mu_;
  std::atomic<int> waiters_{0};
};

class ProfiledSharedMutex {
 public:
  ProfiledSharedMutex() = default;
  ProfiledSharedMutex(const ProfiledSharedMutex&) = delete;
  ProfiledSharedMutex& operator=(const ProfiledSharedMutex&) = delete;

  void lock() {
    if (mu_.try_lock()) return;
    lockSlow();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }
  void lock_shared() {
    if (mu_.try_lock_shared()) return;
    lockSharedSlow();
  }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

  int Waiters() const { return waiters_.load(std::memory_order_relaxed); }

 private:
  void lockSlow();
  void lockSharedSlow();
  std::shared_mutex mu_;
  std::atomic<int> waiters_{0};
};

}  // namespace vexolt::common
