#pragma once
// Raising a shared maximum without a lock.

#include <atomic>
#include <cstdint>

namespace vexolt::common {

// Sets target to v when v is larger; concurrent callers leave the largest value. Relaxed
// ordering: the maximum is a statistic, not a signal to other data.
inline void RaiseMax(std::atomic<int64_t>& target, int64_t v) {
  int64_t cur = target.load(std::memory_order_relaxed);
  while (v > cur && !target.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

}  // namespace vexolt::common
