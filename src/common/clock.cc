/*
 * RealClock forwards to the system and steady clocks and sleeps until a deadline or a stop
 * request. FakeClock keeps wall and monotonic time under one mutex. Every change to time, mode or
 * sleeper count notifies one condition variable, which wakes sleepers and WaitForSleepers alike.
 */
#include "common/clock.h"

#include <thread>

namespace vexolt::common {

std::chrono::system_clock::time_point RealClock::Now() { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point RealClock::Monotonic() { return std::chrono::steady_clock::now(); }

bool RealClock::SleepFor(std::chrono::nanoseconds d, std::stop_token st) {
  return SleepUntil(std::chrono::steady_clock::now() + d, st);
}

bool RealClock::SleepUntil(std::chrono::steady_clock::time_point t, std::stop_token st) {
  // Without a stoppable token nothing can end the wait early, so a plain sleep is used and true is
  // returned.
  if (!st.stop_possible()) {
    std::this_thread::sleep_until(t);
    return true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // The predicate is never true, so only reaching t or a stop request ends the wait; the local
  // mutex and condition variable just carry the stop callback.
  cv.wait_until(lk, st, t, [] { return false; });
  return !st.stop_requested();
}

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(std::chrono::system_clock::time_point start)
    : wall_(start), mono_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))) {}

std::chrono::system_clock::time_point FakeClock::Now() {
  std::lock_guard lk(mu_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeClock::Monotonic() {
  std::lock_guard lk(mu_);
  return mono_;
}

bool FakeClock::SleepFor(std::chrono::nanoseconds d, std::stop_token st) {
  std::chrono::steady_clock::time_point until;
  {
    std::lock_guard lk(mu_);
    until = mono_ + d;
  }
  return SleepUntil(until, st);
}

bool FakeClock::SleepUntil(std::chrono::steady_clock::time_point t, std::stop_token st) {
  std::unique_lock lk(mu_);
  // With auto-advance, time jumps straight to t without blocking, and wall time moves by the same
  // amount; a t already passed leaves time alone.
  if (auto_advance_) {
    if (t > mono_) {
      wall_ += t - mono_;
      mono_ = t;
      cv_.notify_all();
    }
    return !st.stop_requested();
  }
  // The sleeper is counted and announced before waiting, so WaitForSleepers sees this thread.
  ++sleepers_;
  cv_.notify_all();
  bool ok = cv_.wait(lk, st, [&] { return mono_ >= t || auto_advance_; });
  --sleepers_;
  // Auto-advance was switched on during the wait, so time jumps to t as on the non-blocking path.
  if (ok && auto_advance_ && t > mono_) {
    wall_ += t - mono_;
    mono_ = t;
  }
  return ok && !st.stop_requested();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  mono_ += d;
  cv_.notify_all();
}

void FakeClock::SetWall(std::chrono::system_clock::time_point t) {
  std::lock_guard lk(mu_);
  wall_ = t;
  cv_.notify_all();
}

void FakeClock::SetAutoAdvance(bool on) {
  std::lock_guard lk(mu_);
  auto_advance_ = on;
  cv_.notify_all();
}

int FakeClock::Sleepers() {
  std::lock_guard lk(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace vexolt::common
