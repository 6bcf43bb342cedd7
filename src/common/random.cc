#include "common/random.h"

#include <chrono>
#include <random>

namespace vexolt::common {

int64_t RandInt(int64_t n) {
  if (n <= 0) return 0;
  // Each thread has its own generator, so calls need no lock. The generator is seeded once from
  // the steady clock mixed with random_device.
  thread_local std::mt19937_64 gen(
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      std::random_device{}());
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

}  // namespace vexolt::common
