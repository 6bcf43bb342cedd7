#pragma once
// The collection scheduler: a fixed table of collector groups, one task per group that
// calls its collectors on every tick, stamps host, time and step on the points and hands
// them to the receive queue; and the history task that runs the samplers of the sources.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/cache/receive_queue.h"
#include "agent/config/config.h"
#include "agent/funcs/collector.h"
#include "agent/funcs/cpu.h"
#include "agent/funcs/diskio.h"
#include "agent/funcs/metric.h"
#include "agent/funcs/registry.h"
#include "common/clock.h"
#include "common/periodic_task.h"

namespace vexolt::cron {

using CollectorFn = funcs::CollectorFn;
using Collector = funcs::Collector;

// One collector group.
struct FuncsAndInterval {
  std::vector<Collector> Fs;  // called in this order on every tick
  int Interval = 60;          // seconds between ticks; also the Frequency of the points
};

using Mappers = std::vector<FuncsAndInterval>;

// The scheduler's own counters; one instance per agent, never reset.
struct CollectCounters {
  std::atomic<int64_t> BuiltInProcesNum{0};       // points returned by the built-in collectors
  std::atomic<int64_t> BuiltInCurrentLatency{0};  // ms, latest cycle of any group
  std::atomic<int64_t> BuiltInMaxLatency{0};      // ms, largest BuiltInCurrentLatency
  std::atomic<int64_t> LastUploadTime{0};         // Unix s, end of the latest non-empty cycle
};

// The collector table: the groups in their fixed order and the samplers of their sources,
// which the history task runs.
struct CollectorTable {
  Mappers mappers;
  std::vector<funcs::Sampler> samplers;
  // The CPU and disk histories that the table's sources keep, for the management API.
  std::shared_ptr<const funcs::CpuStats> cpu_stats;
  std::shared_ptr<const funcs::DiskIoStats> disk_stats;
};

// A configured interval; values below 1 mean 60.
int EffectiveInterval(int configured);

// The group table in its fixed order, intervals from env.config; each source is built from
// env (see funcs/collector.h).
CollectorTable BuildMappers(const funcs::CollectorEnv& env);

// Runs one task per collector group. The referenced objects outlive the scheduler.
class Scheduler {
 public:
  Scheduler(Mappers mappers, config::ConfigStore& config, cache::ReceiveQueue& queue,
            CollectCounters& counters, common::Clock& clock);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts collection: waits one second, then starts one task per group in table order,
  // unless transfer.enabled is false (logged at WARN; nothing starts). Returns once the
  // tasks are started. Call once, from one thread.
  void Collect();

  // Stops the group tasks (also a Collect still waiting) and joins them. Idempotent.
  void Stop();
  // At process end: no new cycle starts; waits until the cycles in progress have handed
  // their points to the queue, at most until deadline. False when one is still running
  // then (its task is left to end with the process).
  bool StopWithin(std::chrono::steady_clock::time_point deadline);

  // Number of group tasks started.
  size_t GroupCount() const;

  // Replaces the draw of the start offset (uniform in [0, n)).
  void SetRandForTest(std::function<int64_t(int64_t)> rand) { rand_ = std::move(rand); }

 private:
  // One collection cycle. False when stop was requested while queueing.
  bool RunCycle(std::stop_token st, const FuncsAndInterval& group, int interval);

  const Mappers mappers_;
  config::ConfigStore& config_;
  cache::ReceiveQueue& queue_;
  CollectCounters& counters_;
  common::Clock& clock_;
  std::function<int64_t(int64_t)> rand_;

  std::stop_source stop_;
  mutable std::mutex mu_;
  // One task per group ("collect-<n>"): the first cycle comes a random offset within the
  // interval plus one interval after the start, then one every interval (a cycle that
  // overruns keeps one missed tick).
  std::vector<std::unique_ptr<common::PeriodicTask>> groups_;  // guarded by mu_
  std::condition_variable idle_cv_;
  int cycles_running_ = 0;  // guarded by mu_
};

// The history task: the samplers without a pause of their own run once a second, one
// after the other in registration order, so the rate collectors always find two samples
// about one second apart; every other sampler runs in a refresher thread of its own
// ("hist-<name>"): step first, then its pause (at least one second).
class DataHistory {
 public:
  DataHistory(std::vector<funcs::Sampler> samplers, common::Clock& clock);
  ~DataHistory();
  DataHistory(const DataHistory&) = delete;
  DataHistory& operator=(const DataHistory&) = delete;

  // Starts the task and the refreshers; the first samples are taken at once. Idempotent.
  void Start();
  // Stops and joins them. Idempotent.
  void Stop();

 private:
  void InitDataHistory(std::stop_token st);
  void Refresh(std::stop_token st, const funcs::Sampler& sampler);

  const std::vector<funcs::Sampler> samplers_;
  common::Clock& clock_;
  std::mutex mu_;
  std::vector<std::jthread> threads_;  // guarded by mu_; [0] the once-a-second loop
};

}  // namespace vexolt::cron
