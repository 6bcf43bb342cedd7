/*
 * Checks RetryThree's schedule of at most three attempts. For each outcome it checks which
 * attempts run, the pause bounds handed to the random function before attempts 1 and 2, the shared
 * retry counter and the time spent on the fake clock. It also checks how a stop request ends the
 * sequence, whether it comes before the first attempt or during a pause.
 */
#include "agent/cache/retry.h"

#include <vector>

#include <gtest/gtest.h>

namespace vexolt::cache {
namespace {

using std::chrono::seconds;

TEST(RetryThreeTest, AttemptsPausesAndCounter) {
  struct Case {
    int succeed_at;  // attempt that succeeds; 3: none
    bool ok;
    int attempts;
    int64_t retries;
    std::vector<int64_t> bounds;  // pause bounds asked for
  } cases[] = {
      {0, true, 1, 0, {}},
      {1, true, 2, 1, {5}},
      {2, true, 3, 2, {5, 30}},
      {3, false, 3, 2, {5, 30}},
  };
  for (const auto& c : cases) {
    common::FakeClock clock;
    clock.SetAutoAdvance(true);
    const auto start = clock.Monotonic();
    std::atomic<int64_t> counter{0};
    std::vector<int64_t> bounds;
    std::vector<int> seen;
    // The random function always picks the largest pause, n - 1, and the clock advances by itself,
    // so the elapsed time is exact. For example, three failures pause 4 + 29 = 33 seconds.
    auto r = RetryThree(clock, {}, counter, [&](int64_t n) { bounds.push_back(n); return n - 1; },
                        [&](int attempt) {
                          seen.push_back(attempt);
                          return attempt == c.succeed_at ? absl::OkStatus() : absl::UnavailableError("down");
                        });
    // A success at attempt 3 is never reached, since attempts are numbered 0 to 2, so that case
    // fails all three.
    EXPECT_EQ(r.ok, c.ok) << c.succeed_at;
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(r.attempts, c.attempts);
    EXPECT_EQ(static_cast<int>(seen.size()), c.attempts);
    EXPECT_EQ(counter.load(), c.retries);
    EXPECT_EQ(bounds, c.bounds);
    int64_t paused = 0;
    for (auto b : c.bounds) paused += b - 1;  // the largest pause each time
    EXPECT_EQ(clock.Monotonic() - start, seconds(paused));
    EXPECT_EQ(r.last.ok(), c.ok);
  }
}

TEST(RetryThreeTest, NoAttemptStartsOnceStopIsRequested) {
  common::FakeClock clock;
  std::atomic<int64_t> counter{0};
  int calls = 0;
  auto fail = [&](int) {
    ++calls;
    return absl::UnavailableError("down");
  };
  std::stop_source before;
  before.request_stop();
  // With stop already requested nothing happens: no attempt runs and no retry is counted.
  auto r = RetryThree(clock, before.get_token(), counter, nullptr, fail);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(counter.load(), 0);

  // Stop during the pause before attempt 1: the pause ends and no attempt follows.
  std::stop_source during;
  // The counter is shared with the first call, which left it at 0. Attempt 0 fails and its retry
  // is counted (counter 1) before the pause, and the pause's random choice then requests the stop.
  auto r2 = RetryThree(clock, during.get_token(), counter,
                       [&](int64_t) {
                         during.request_stop();
                         return int64_t{4};
                       },
                       fail);
  EXPECT_TRUE(r2.stopped);
  EXPECT_EQ(r2.attempts, 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(counter.load(), 1);
}

}  // namespace
}  // namespace vexolt::cache
