#pragma once
// Time source for the whole agent. Wall time stamps points and names files; monotonic
// time drives waits. Every wait takes a stop token so owned threads stop promptly, and
// tests substitute FakeClock to run pauses and intervals without real waiting.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace vexolt::common {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (UTC based system clock).
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Monotonic time for intervals and deadlines.
  virtual std::chrono::steady_clock::time_point Monotonic() = 0;
  // Waits for d. Returns false when the wait ended because stop was requested.
  // Any thread may call it.
  virtual bool SleepFor(std::chrono::nanoseconds d, std::stop_token st) = 0;
  // Waits until the monotonic time reaches t. Returns false on stop.
  virtual bool SleepUntil(std::chrono::steady_clock::time_point t, std::stop_token st) = 0;

  int64_t NowUnix() {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
  int64_t NowUnixNano() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
  }
  bool SleepFor(std::chrono::nanoseconds d) { return SleepFor(d, std::stop_token{}); }
};

// The real clock. One shared instance serves the whole process.
class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override;
  std::chrono::steady_clock::time_point Monotonic() override;
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token st) override;
  bool SleepUntil(std::chrono::steady_clock::time_point t, std::stop_token st) override;
};

Clock& SystemClock();

// A clock for tests. Time moves only through Advance() (or, with auto-advance on, by
// the amount every sleeper asks for, so code that pauses runs at full speed).
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  std::chrono::system_clock::time_point Now() override;
  std::chrono::steady_clock::time_point Monotonic() override;
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token st) override;
  bool SleepUntil(std::chrono::steady_clock::time_point t, std::stop_token st) override;

  void Advance(std::chrono::nanoseconds d);
  void SetWall(std::chrono::system_clock::time_point t);
  void SetAutoAdvance(bool on);
  // Number of threads currently blocked in SleepFor/SleepUntil.
  int Sleepers();
  // Blocks (really) until at least n threads sleep on this clock, or the timeout passes.
  bool WaitForSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_;
  bool auto_advance_ = false;
  int sleepers_ = 0;
};

}  // namespace vexolt::common
