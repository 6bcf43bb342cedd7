/*
 * Keeps a process-wide map from waiter stack to wait count and summed wait time. The slow paths of
 * both mutex classes fill it: the inline lock() tries once, and only on failure calls a noinline
 * slow path that passes its own return address, so RecordWait can cut the lock's frames off the
 * backtrace. g_enabled is a counter, so Enable/Disable pairs nest. Snapshot copies the map under
 * its mutex, and Since and LegacyText work on such copies only.
 */
#include "common/profiled_mutex.h"

#include <execinfo.h>

#include <chrono>
#include <map>

#include <fmt/format.h>

namespace vexolt::common {
namespace contention {
namespace {

constexpr int kMaxFrames = 32;

std::atomic<int> g_enabled{0};

struct Store {
  std::mutex mu;  // a plain mutex: the store must not record itself
  std::map<std::vector<uintptr_t>, Sample> by_stack;
};

Store& TheStore() {
  static Store* s = new Store();  // never destroyed: locks may be taken during exit
  return *s;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Enable() { g_enabled.fetch_add(1, std::memory_order_relaxed); }
void Disable() { g_enabled.fetch_sub(1, std::memory_order_relaxed); }
bool Enabled() { return g_enabled.load(std::memory_order_relaxed) > 0; }

[[gnu::noinline]] void RecordWait(int64_t wait_ns, const void* from) {
  void* frames[kMaxFrames + 8];
  // The eight spare slots cover the lock's own frames that are cut off below, so up to kMaxFrames
  // caller frames can remain.
  const int n = ::backtrace(frames, kMaxFrames + 8);
  int first = 1;  // without RecordWait itself
  for (int i = 1; i < n; ++i) {
    // from is the return address of lockSlow, which lies in the caller's code where the inline
    // lock() sits, so the stack starts at the caller's frame. If no frame matches, first stays 1
    // and the lock's own frames are kept.
    if (frames[i] == from) {
      first = i;
      break;
    }
  }
  std::vector<uintptr_t> stack;
  for (int i = first; i < n && stack.size() < kMaxFrames; ++i) {
    stack.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  }
  Store& s = TheStore();
  std::lock_guard lk(s.mu);
  // On the first wait for a stack, operator[] inserts an empty sample, and setting its stack once
  // keeps the stored copy equal to the key.
  Sample& sample = s.by_stack[stack];
  if (sample.stack.empty()) sample.stack = stack;
  ++sample.count;
  sample.wait_ns += wait_ns;
}

std::vector<Sample> Snapshot() {
  Store& s = TheStore();
  std::lock_guard lk(s.mu);
  std::vector<Sample> out;
  out.reserve(s.by_stack.size());
  for (const auto& [stack, sample] : s.by_stack) out.push_back(sample);
  return out;
}

std::vector<Sample> Since(const std::vector<Sample>& before, const std::vector<Sample>& after) {
  std::map<std::vector<uintptr_t>, const Sample*> old;
  for (const Sample& s : before) old[s.stack] = &s;
  std::vector<Sample> out;
  for (const Sample& s : after) {
    Sample d = s;
    auto it = old.find(s.stack);
    if (it != old.end()) {
      d.count -= it->second->count;
      d.wait_ns -= it->second->wait_ns;
    }
    // A stack that is new in after counts in full, and the count > 0 test drops stacks that gained
    // no waits between the snapshots.
    if (d.count > 0) out.push_back(std::move(d));
  }
  return out;
}

std::string LegacyText(const std::vector<Sample>& samples) {
  std::string out = "--- contention\ncycles/second = 1000000000\nsampling period = 1\n";
  for (const Sample& s : samples) {
    out += fmt::format("{} {} @", s.wait_ns, s.count);
    for (uintptr_t pc : s.stack) out += fmt::format(" 0x{:016x}", pc);
    out += '\n';
  }
  return out;
}

}  // namespace contention

namespace {

// Waits on a busy lock through lock_fn, recording the wait when recording is on.
template <typename LockFn>
[[gnu::noinline]] void WaitFor(std::atomic<int>& waiters, const void* from, LockFn lock_fn) {
  if (!contention::Enabled()) {
    waiters.fetch_add(1, std::memory_order_relaxed);
    lock_fn();
    waiters.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  const int64_t t0 = contention::NowNs();
  waiters.fetch_add(1, std::memory_order_relaxed);
  lock_fn();
  waiters.fetch_sub(1, std::memory_order_relaxed);
  contention::RecordWait(contention::NowNs() - t0, from);
}

}  // namespace

[[gnu::noinline]] void ProfiledMutex::lockSlow() {
  WaitFor(waiters_, __builtin_return_address(0), [this] { mu_.lock(); });
}

[[gnu::noinline]] void ProfiledSharedMutex::lockSlow() {
  WaitFor(waiters_, __builtin_return_address(0), [this] { mu_.lock(); });
}

[[gnu::noinline]] void ProfiledSharedMutex::lockSharedSlow() {
  WaitFor(waiters_, __builtin_return_address(0), [this] { mu_.lock_shared(); });
}

}  // namespace vexolt::common
