#pragma once
// The collection scheduler: a fixed table of collector groups, one task per group that
// calls its collectors on every tick, stamps host, time and step on the points and hands
// them to the receive queue; and the history task that samples the rate sources once a
// second.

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
#include "agent/funcs/cpu.h"
#include "agent/funcs/metric.h"
#include "agent/funcs/registry.h"
#include "common/clock.h"
#include "common/periodic_task.h"

namespace vexolt::cron {

// A collector returns its points, possibly none; it returns no list (nullopt) only on a
// fault of its own.
using CollectorFn = std::function<std::optional<funcs::MetricList>()>;

struct Collector {
  std::string Name;  // qualified name for the log, e.g. "agent/funcs.CpuMetrics"
  CollectorFn Fn;
};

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

// The process-wide objects the built-in collectors and samplers read and write. Owned by
// start-up; they outlive the scheduler and the history task.
struct Sources {
  funcs::CpuStats& cpu;
  funcs::Registry& registry;
};

// A configured interval; values below 1 mean 60.
int EffectiveInterval(int configured);

// The group table in its fixed order, intervals from cfg.
Mappers BuildMappers(const config::GlobalConfig& cfg, const Sources& sources);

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

// The history task: once a second it takes a sample of every rate source (CPU), so the
// rate collectors always find two samples about one second apart.
class DataHistory {
 public:
  DataHistory(const Sources& sources, common::Clock& clock);
  ~DataHistory();
  DataHistory(const DataHistory&) = delete;
  DataHistory& operator=(const DataHistory&) = delete;

  // Starts the task; the first samples are taken at once. Idempotent.
  void Start();
  // Stops and joins the task. Idempotent.
  void Stop();

 private:
  void InitDataHistory(std::stop_token st);

  Sources sources_;
  common::Clock& clock_;
  std::mutex mu_;
  std::jthread history_;  // guarded by mu_
};

}  // namespace vexolt::cron
