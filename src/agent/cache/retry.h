#pragma once
// The three attempts of an upstream send, shared by the receive queue's send and the spool
// resender.
//
// Contract of RetryThree:
//   - attempt 0 starts at once; before attempt 1 the retry counter is raised by 1 and the
//     caller pauses rand(5) seconds (0 to 4); before attempt 2 the counter is raised by 1
//     again and the pause is rand(30) seconds (0 to 29). Pauses run on the given clock.
//   - No attempt starts once stop is requested on st: the stop is checked before every
//     attempt (also before attempt 0), and a pause ends at once when stop is requested.
//     The counter is raised only for an attempt that is about to be paused for.
//   - The first attempt that returns OK ends the retries. An attempt that fails is the
//     caller's to log (the callable sees its attempt number); RetryThree itself logs nothing.
//   - The result tells whether an attempt succeeded, how many attempts were made, whether
//     the retries ended because of the stop, and the last attempt's error.
// Thread-safe as far as the callable and the counter are; it keeps no state of its own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>

#include <absl/functional/function_ref.h>
#include <absl/status/status.h>

#include "common/clock.h"

namespace vexolt::cache {

// Uniform integer in [0, n); an empty function means common::RandInt.
using RandFn = std::function<int64_t(int64_t)>;

struct RetryResult {
  bool ok = false;       // an attempt succeeded
  bool stopped = false;  // ended because stop was requested (no further attempt started)
  int attempts = 0;      // attempts made (0 to 3)
  absl::Status last;     // the last attempt's result (OK when none was made)
};

inline constexpr int kSendAttempts = 3;

RetryResult RetryThree(common::Clock& clock, std::stop_token st, std::atomic<int64_t>& retry_counter,
                       const RandFn& rand, absl::FunctionRef<absl::Status(int attempt)> attempt);

}  // namespace vexolt::cache
