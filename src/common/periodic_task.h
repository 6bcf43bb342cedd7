#pragma once
// A periodic task: a body run on its own named thread at a fixed period of the injected
// clock, with start and stop.
//
//   common::PeriodicTask cleanup(clock, {.name = "log-cleanup", .period = 600s},
//                                [this](std::stop_token) { CleanOnce(); return true; });
//   cleanup.Start();  // runs at once (first_delay 0), then every 600 s
//   cleanup.Stop();   // or let the destructor do it
//
// Contract:
// - Schedule. The first run is due `first_delay` after Start(); later runs are due at
//   first + k * period on the monotonic clock (Clock::SleepUntil), so the schedule does not
//   drift with the time the body takes.
// - Missed ticks. A run that lasts past one or more due times keeps exactly one of them: the
//   next run starts at once, and the remaining missed ticks are dropped (the schedule stays
//   on its grid). This is the one-slot ticker of the collector groups and the batching timer.
// - Body. It receives the task's stop token and must pass it to every wait so that Stop()
//   returns promptly. It returns true to go on and false to end the task (a one-shot task
//   returns false after its run). It runs on the task's thread only, never concurrently
//   with itself.
// - Start() launches the thread named `name` (at most 15 characters are kept). Start() on a
//   running task does nothing; after the task ended (Stop() or the body returned false) it
//   starts it anew, with the schedule counted from this Start().
// - Stop() requests stop, which ends a wait of the clock at once, and joins the thread; a
//   run under way completes first. Idempotent. Never call it from the body. The destructor
//   stops the task.
// - RequestStop() only asks the thread to end (no join), so an owner of several tasks can
//   ask all of them first and then Stop() each.
// - Start(), RequestStop(), Stop(), Runs() and Running() may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/clock.h"

namespace vexolt::common {

class PeriodicTask {
 public:
  struct Options {
    std::string name;                          // thread name
    std::chrono::nanoseconds period{0};        // time between due runs; must be positive
    std::chrono::nanoseconds first_delay{0};   // from Start() to the first run
  };
  using Body = std::function<bool(std::stop_token)>;

  PeriodicTask(Clock& clock, Options options, Body body);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  void Start();
  void RequestStop();
  void Stop();

  // Runs of the body completed so far.
  int64_t Runs() const { return runs_.load(); }
  // True from Start() until the thread has ended.
  bool Running() const { return running_.load(); }

  // The next due time after a run that was due at `due` and ended at `now`: due + period,
  // or, when that has passed, the latest grid time not after now (the one kept tick).
  static std::chrono::steady_clock::time_point NextDue(std::chrono::steady_clock::time_point due,
                                                       std::chrono::steady_clock::time_point now,
                                                       std::chrono::nanoseconds period);

 private:
  void Run(std::stop_token st, std::chrono::steady_clock::time_point first);

  Clock& clock_;
  const Options options_;
  const Body body_;
  std::atomic<int64_t> runs_{0};
  std::atomic<bool> running_{false};
  std::mutex mu_;          // serialises Start and Stop
  std::jthread thread_;    // guarded by mu_
};

}  // namespace vexolt::common
