/*
 * Runs up to three attempts of a send with random, stop-aware pauses between them, counting each
 * retry, and reports how the attempts ended.
 */
#include "agent/cache/retry.h"

#include <chrono>

#include "common/random.h"

namespace vexolt::cache {

RetryResult RetryThree(common::Clock& clock, std::stop_token st, std::atomic<int64_t>& retry_counter,
                       const RandFn& rand, absl::FunctionRef<absl::Status(int attempt)> attempt) {
  // Index n holds the exclusive bound of the pause before attempt n; attempt 0 never pauses, so
  // its 0 is not used.
  static constexpr int64_t kPauseBound[kSendAttempts] = {0, 5, 30};  // seconds, exclusive
  RetryResult r;
  for (int n = 0; n < kSendAttempts; ++n) {
    if (st.stop_requested()) {
      r.stopped = true;
      return r;
    }
    if (n > 0) {
      retry_counter.fetch_add(1);
      const int64_t pause = rand ? rand(kPauseBound[n]) : common::RandInt(kPauseBound[n]);
      if (!clock.SleepFor(std::chrono::seconds(pause), st) || st.stop_requested()) {
        r.stopped = true;
        return r;
      }
    }
    ++r.attempts;
    r.last = attempt(n);
    if (r.last.ok()) {
      r.ok = true;
      return r;
    }
  }
  return r;
}

}  // namespace vexolt::cache
