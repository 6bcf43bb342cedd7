#include "common/periodic_task.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vexolt::common {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Waits (really, at most 10 s) until pred holds.
bool WaitUntil(const std::function<bool()>& pred) {
  const auto deadline = steady::now() + 10s;
  while (!pred()) {
    if (steady::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(PeriodicTaskTest, NextDueKeepsOneMissedTick) {
  const steady::time_point t0{};
  struct Case {
    std::chrono::seconds ended;  // when the run that was due at t0 ended
    std::chrono::seconds want;   // next due time
  } cases[] = {
      {0s, 10s},    // on time
      {9s, 10s},    // within the period
      {10s, 10s},   // exactly at the next tick: it runs at once
      {25s, 20s},   // two ticks missed: one kept (at once), one dropped
      {99s, 90s},   // many missed: still one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PeriodicTask::NextDue(t0, t0 + c.ended, 10s) - t0, c.want) << c.ended.count();
  }
}

TEST(PeriodicTaskTest, RunsOnItsGridOnANamedThreadAndStops) {
  FakeClock clock;
  const auto start = clock.Monotonic();
  std::mutex mu;
  std::vector<std::chrono::seconds> at;  // run times after start
  std::string name;
  PeriodicTask task(clock, {.name = "a-long-task-name", .period = 10s, .first_delay = 0s}, [&](std::stop_token) {
    std::lock_guard lk(mu);
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    name = buf;
    at.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.Monotonic() - start));
    if (at.size() == 2) clock.Advance(25s);  // the second run lasts 25 s
    return true;
  });
  task.Start();
  task.Start();  // no second thread
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(task.Runs(), 1);  // at once
  clock.Advance(10s);         // second run at 10 s, ending at 35 s; the tick at 30 s is kept
  ASSERT_TRUE(WaitUntil([&] { return task.Runs() == 3 && clock.Sleepers() == 1; }));
  clock.Advance(5s);  // 40 s
  ASSERT_TRUE(WaitUntil([&] { return task.Runs() == 4 && clock.Sleepers() == 1; }));
  task.Stop();
  task.Stop();
  EXPECT_FALSE(task.Running());
  std::lock_guard lk(mu);
  EXPECT_EQ(at, (std::vector<std::chrono::seconds>{0s, 10s, 35s, 40s}));
  EXPECT_EQ(name, "a-long-task-nam");
}

TEST(PeriodicTaskTest, FirstDelayAndOneShotBody) {
  FakeClock clock;
  std::atomic<int> runs{0};
  PeriodicTask once(clock, {.name = "once", .period = 600s, .first_delay = 600s}, [&](std::stop_token) {
    runs.fetch_add(1);
    return false;
  });
  once.Start();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(599s);
  EXPECT_EQ(runs.load(), 0);
  clock.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return !once.Running(); }));
  EXPECT_EQ(runs.load(), 1);
  clock.Advance(6000s);
  EXPECT_EQ(runs.load(), 1);

  once.Start();  // ended by its body: starts anew
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(600s);
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 2; }));
}

TEST(PeriodicTaskTest, StopEndsTheWaitAndTheBodySeesIt) {
  FakeClock clock;
  std::stop_token seen;
  PeriodicTask task(clock, {.name = "t", .period = 3600s}, [&](std::stop_token st) {
    seen = st;
    return true;
  });
  task.Start();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  task.Stop();  // the thread waits for an hour of the fake clock: only the stop ends it
  EXPECT_FALSE(task.Running());
  EXPECT_TRUE(seen.stop_requested());
}

}  // namespace
}  // namespace vexolt::common
