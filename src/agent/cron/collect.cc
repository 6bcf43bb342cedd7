/*
 * Builds the fixed table of collector groups and runs it. Scheduler starts one PeriodicTask per
 * group; each cycle calls the group's collectors, records counts and latency in CollectCounters
 * and queues the stamped points. DataHistory runs the sources' samplers on threads of its own. mu_
 * guards the group list and the count of running cycles, and a cycle registers itself under mu_
 * only while no stop is requested. That lets StopWithin wait for the cycles already started,
 * knowing no new one can begin.
 */
#include "agent/cron/collect.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "agent/funcs/agent_metrics.h"
#include "agent/funcs/cpu.h"
#include "agent/funcs/df.h"
#include "agent/funcs/diskio.h"
#include "agent/funcs/kernel_log.h"
#include "agent/funcs/loadavg.h"
#include "agent/funcs/mem.h"
#include "agent/funcs/net.h"
#include "agent/funcs/open_files.h"
#include "agent/funcs/process.h"
#include "agent/funcs/top.h"
#include "common/atomic_max.h"
#include "common/random.h"
#include "common/trace.h"
#include "log/log.h"

namespace vexolt::cron {
namespace {

using std::chrono::seconds;

// pthread_setname_np rejects longer names, so e.g. a long "hist-<name>" is cut to its first 15
// characters.
void NameThisThread(const std::string& name) {
  // Linux limits thread names to 15 characters.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

// Example: 0 or -5 gives 60, and 30 stays 30.
int EffectiveInterval(int configured) { return configured < 1 ? 60 : configured; }

CollectorTable BuildMappers(const funcs::CollectorEnv& env) {
  const config::GlobalConfig& cfg = *env.config;
  CollectorTable t;
  // One group: the collectors of its sources in order; their samplers go to the history task.
  auto group = [&t](int interval, std::vector<funcs::CollectorSet> sources) {
    FuncsAndInterval g{{}, EffectiveInterval(interval)};
    for (funcs::CollectorSet& s : sources) {
      std::move(s.Collectors.begin(), s.Collectors.end(), std::back_inserter(g.Fs));
      std::move(s.Samplers.begin(), s.Samplers.end(), std::back_inserter(t.samplers));
    }
    t.mappers.push_back(std::move(g));
  };

  // In table order, which is also the order in which the group tasks start.
  group(cfg.Transfer.Interval, {funcs::WatchedProcessCollector(env)});
  // The same DiskIoStats object is shared by the collector and the table, so the management API
  // sees the history the collector uses. The CPU stats below are shared the same way.
  auto disk = std::make_shared<funcs::DiskIoStats>(env.paths, env.clock, funcs::DiskKernelRelease(env.paths));
  t.disk_stats = disk;
  group(cfg.Interval.DiskIo, {funcs::DiskIoCollector(env, disk)});
  group(cfg.Transfer.Interval, {funcs::TopCollector(env)});
  group(cfg.Interval.Load, {funcs::LoadAvgCollector(env)});
  group(cfg.Interval.Mem, {funcs::MemCollector(env)});
  auto cpu = std::make_shared<funcs::CpuStats>(env.paths);
  t.cpu_stats = cpu;
  group(cfg.Interval.Cpu, {funcs::CpuCollector(env, cpu)});
  group(cfg.Interval.Net, {funcs::NetCollector(env)});
  group(cfg.Transfer.Interval, {funcs::DfCollector(env)});
  group(cfg.Interval.Agent, {funcs::AgentCollector(env)});
  group(cfg.Transfer.Interval, {funcs::ProcessCountCollector(env)});
  group(cfg.Transfer.Interval, {funcs::AgentAddrCollector(env)});
  group(cfg.Transfer.Interval, {funcs::AgentRetryCollector(env)});
  group(cfg.Transfer.Interval, {funcs::FilledDataCollector(env)});
  group(cfg.Transfer.Interval, {funcs::KernelLogCollector(env)});
  group(cfg.Transfer.Interval, {funcs::OpenFileCollector(env)});
  // The once-a-second loop samples the CPU first, then the others (disks), whatever the
  // order of their groups.
  std::stable_partition(t.samplers.begin(), t.samplers.end(),
                        [](const funcs::Sampler& s) { return s.Name == "cpu"; });
  return t;
}

// ---------------------------------------------------------------------------------------
// Scheduler

Scheduler::Scheduler(Mappers mappers, config::ConfigStore& config, cache::ReceiveQueue& queue,
                     CollectCounters& counters, common::Clock& clock)
    : mappers_(std::move(mappers)),
      config_(config),
      queue_(queue),
      counters_(counters),
      clock_(clock),
      rand_(common::RandInt) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Collect() {
  // SleepFor returns false on a stop, and then nothing is started.
  if (!clock_.SleepFor(seconds(1), stop_.get_token())) return;
  if (!config_.Get()->Transfer.Enabled) {
    log::WARNF("[cron][Collect] transfer is disable");
    return;
  }
  std::lock_guard lk(mu_);
  // Stop swaps groups_ out under this same lock. A Collect that gets the lock after Stop must not
  // add tasks that nobody would stop.
  if (stop_.stop_requested()) return;
  groups_.reserve(mappers_.size());
  for (size_t i = 0; i < mappers_.size(); ++i) {
    const int interval = EffectiveInterval(mappers_[i].Interval);
    // Spread the groups over their interval; the first tick comes one period later.
    const auto first = seconds(rand_(interval)) + seconds(interval);
    groups_.push_back(std::make_unique<common::PeriodicTask>(
        clock_,
        common::PeriodicTask::Options{.name = fmt::format("collect-{}", i), .period = seconds(interval), .first_delay = first},
        [this, i, interval](std::stop_token st) {
          {
            // A cycle either starts before a stop, and is waited for by StopWithin, or not at all.
            std::lock_guard lk(mu_);
            if (st.stop_requested() || stop_.stop_requested()) return false;
            ++cycles_running_;
          }
          // The cycle runs outside mu_, so Stop, StopWithin and GroupCount are not blocked by a
          // slow collector.
          const bool go_on = RunCycle(st, mappers_[i], interval);
          {
            std::lock_guard lk(mu_);
            --cycles_running_;
          }
          // This wakes StopWithin, which waits for cycles_running_ to reach 0.
          idle_cv_.notify_all();
          return go_on;
        }));
    groups_.back()->Start();
  }
}

void Scheduler::Stop() {
  // The stop is requested before the lock is taken, so a Collect still waiting for the lock sees
  // it.
  stop_.request_stop();
  std::vector<std::unique_ptr<common::PeriodicTask>> groups;
  {
    std::lock_guard lk(mu_);
    // The tasks are joined outside mu_, because each cycle takes mu_ as it starts and ends;
    // joining while holding the lock could deadlock.
    groups.swap(groups_);
  }
  // Every task is asked to stop first, so they wind down together; then each is joined in turn.
  for (auto& g : groups) g->RequestStop();
  for (auto& g : groups) g->Stop();
}

bool Scheduler::StopWithin(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  stop_.request_stop();
  for (auto& g : groups_) g->RequestStop();
  // wait_until releases mu_ while it waits. On timeout, groups_ is left as it is.
  if (!idle_cv_.wait_until(lk, deadline, [&] { return cycles_running_ == 0; })) return false;
  lk.unlock();
  Stop();
  return true;
}

size_t Scheduler::GroupCount() const {
  std::lock_guard lk(mu_);
  return groups_.size();
}

bool Scheduler::RunCycle(std::stop_token st, const FuncsAndInterval& group, int interval) {
  trace::Span span(group.Fs.empty() ? std::string_view("collect") : group.Fs.front().Name, "collect");
  // Wall time supplies the point timestamp; the monotonic reading times the cycle, so clock
  // changes do not skew latency.
  const auto t = clock_.Now();
  const auto t_mono = clock_.Monotonic();

  funcs::MetricList items;
  for (const Collector& c : group.Fs) {
    std::optional<funcs::MetricList> got;
    // A collector without Fn is handled like one that returned nullopt.
    if (c.Fn) got = c.Fn();
    if (!got) {
      log::ERRORF("[cron][collect] items is nil, func name: {}\n", c.Name);
    } else if (got->empty()) {
      log::INFOF("[cron][collect] items length is 0, func name: {}\n", c.Name);
    } else if (items.empty()) {
      // The first non-empty result is moved in whole instead of being appended.
      items = std::move(*got);
    } else {
      items.insert(items.end(), std::make_move_iterator(got->begin()),
                   std::make_move_iterator(got->end()));
    }
  }

  // Points are counted before queueing, so a cycle stopped while queueing is still counted.
  counters_.BuiltInProcesNum.fetch_add(static_cast<int64_t>(items.size()),
                                       std::memory_order_relaxed);
  const int64_t latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - t_mono).count();
  counters_.BuiltInCurrentLatency.store(latency, std::memory_order_relaxed);
  common::RaiseMax(counters_.BuiltInMaxLatency, latency);

  // An empty cycle leaves LastUploadTime unchanged.
  if (items.empty()) return true;
  // The config is read once per cycle, so an Ip stored by re-detection reaches the points of later
  // cycles.
  const config::ConfigPtr cfg = config_.Get();
  // The time is rounded down to whole seconds, e.g. 12.9 s becomes 12.
  const int64_t ts = std::chrono::floor<seconds>(t.time_since_epoch()).count();
  for (funcs::MetricValue& p : items) {
    p.set_endpoint(cfg->Ip);
    p.set_timestamp(ts);
    p.set_frequency(interval);
    // Put fails on a stop; the points not yet queued are dropped and the task is told to end.
    if (!queue_.Put(std::move(p), st)) return false;
  }
  counters_.LastUploadTime.store(clock_.NowUnix(), std::memory_order_relaxed);
  return true;
}

// ---------------------------------------------------------------------------------------
// History task

DataHistory::DataHistory(std::vector<funcs::Sampler> samplers, common::Clock& clock)
    : samplers_(std::move(samplers)), clock_(clock) {}

DataHistory::~DataHistory() { Stop(); }

void DataHistory::Start() {
  std::lock_guard lk(mu_);
  // A non-empty thread list means the history task has already started.
  if (!threads_.empty()) return;
  threads_.emplace_back([this](std::stop_token st) {
    NameThisThread("history");
    InitDataHistory(st);
  });
  for (const funcs::Sampler& s : samplers_) {
    if (!s.Pause) continue;
    // s refers into samplers_, a const member that never changes, so the reference stays valid
    // until the destructor's Stop joins this thread.
    threads_.emplace_back([this, &s](std::stop_token st) {
      NameThisThread("hist-" + s.Name);
      Refresh(st, s);
    });
  }
}

void DataHistory::Stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  // The threads are joined when the local vector is destroyed, outside mu_.
  for (auto& t : threads) t.request_stop();
  // Joined on scope exit.
}

void DataHistory::InitDataHistory(std::stop_token st) {
  // Failures are handled inside the samplers; a history keeps its last pair.
  do {
    for (const funcs::Sampler& s : samplers_) {
      if (!s.Pause && s.Step) s.Step(st);
    }
  } while (clock_.SleepFor(seconds(1), st));
}

void DataHistory::Refresh(std::stop_token st, const funcs::Sampler& sampler) {
  do {
    if (sampler.Step) sampler.Step(st);
  } while (clock_.SleepFor(std::max(sampler.Pause(), seconds(1)), st));
}

}  // namespace vexolt::cron
