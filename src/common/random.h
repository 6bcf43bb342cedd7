#pragma once
// Uniform random integers for jitter and random choices. Thread-safe.

#include <cstdint>

namespace vexolt::common {

// A uniform integer in [0, n); 0 when n <= 0.
int64_t RandInt(int64_t n);

}  // namespace vexolt::common
