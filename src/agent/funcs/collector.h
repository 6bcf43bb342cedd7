#pragma once
// What a collector is made of, and what it may use.
//
// A collector source (CPU, memory, ...) lives in its own files: its reader in
// toolkits/sys, its values, gauges and collector functions in funcs, and one factory that
// builds its part of the collector table from a CollectorEnv. The factory owns whatever
// state the source keeps (a history, gauges) by capturing it in the functions it returns;
// the scheduler and the history task only call those functions.
//
// A collector may use the host paths, the clock, its own registry gauges and the
// configuration snapshot handed to it here. It never sees the receive queue, the gRPC
// clients or process-wide objects: it returns points, and the scheduler stamps and queues
// them.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/funcs/metric.h"
#include "agent/funcs/registry.h"
#include "agent/plugins/cmd_run.h"
#include "common/clock.h"
#include "common/host_paths.h"

namespace vexolt::config {
class KlogConfCache;
}
namespace vexolt::grpc {
struct TransferCounters;
}
namespace vexolt::plugins {
class CommandRunner;
}

namespace vexolt::funcs {

// Everything a collector factory may use. The referenced objects outlive the table built
// from it.
struct CollectorEnv {
  common::HostPaths paths;
  common::Clock& clock;
  Registry& registry;        // where the collector creates its own gauges
  config::ConfigPtr config;  // the configuration when the table is built
  // The live configuration, for refreshers only: they read their pause from it and write
  // their interval default back into it (a value below 1 becomes the default). Null in
  // tests that build a table from a snapshot alone; the refresher then uses `config`.
  config::ConfigStore* store = nullptr;
  // Runs the commands of the command-based collectors. Null: each source runs real
  // processes through a runner of its own.
  plugins::CommandRunner* runner = nullptr;
  // The agent's own processes (itself, its updater) are found under this /proc, whatever the
  // host root: they live in the agent's own process namespace.
  common::HostPaths self_paths = {};
  // The upload counters (retries) that the agent's self-metrics report; null in tests that
  // build no such collector.
  const grpc::TransferCounters* transfer = nullptr;
  // The kernel-log keywords that hbs hands out; null: the kernel-log monitor has none and
  // waits.
  config::KlogConfCache* klog = nullptr;
};

// A collector returns its points, possibly none; it returns no list (nullopt) only on a
// fault of its own.
using CollectorFn = std::function<std::optional<MetricList>()>;

struct Collector {
  std::string Name;  // qualified name for the log, e.g. "agent/funcs.CpuMetrics"
  CollectorFn Fn;
};

// One step of a background history that a collector computes its values from, run by the
// history task. Step handles and logs its own failures; a step that waits gives up its wait
// when the token asks it to stop.
struct Sampler {
  std::string Name;  // short, names the refresher's thread
  std::function<void(std::stop_token)> Step;
  // Pause after each step, asked again after every step. Empty: once a second, in the
  // history task's own loop, in the order the samplers were registered.
  std::function<std::chrono::seconds()> Pause;
};

// What one source contributes to the table: its collectors (called in this order within
// the group) and its samplers.
struct CollectorSet {
  std::vector<Collector> Collectors;
  std::vector<Sampler> Samplers;
};

// One reading of such a pause (IntervalPause below): store may be null (the snapshot is
// read), and so may the snapshot (the fallback is used).
std::chrono::seconds ConfiguredPause(config::ConfigStore* store, const config::ConfigPtr& snapshot,
                                     const std::function<int&(config::GlobalConfig&)>& field, int fallback,
                                     int divisor = 1);

// The pause of a refresher that sleeps for a configured interval: the field that `field`
// selects in the live configuration (env.store, else the snapshot env.config), divided by
// `divisor`. A configured value below 1 is replaced by `fallback` in the configuration
// (written once each time it is found below 1) and used.
std::function<std::chrono::seconds()> IntervalPause(const CollectorEnv& env,
                                                   std::function<int&(config::GlobalConfig&)> field,
                                                   int fallback, int divisor = 1);

// Wraps a collector that always produces a list.
template <typename F>
CollectorFn AlwaysList(F f) {
  return [f = std::move(f)]() -> std::optional<MetricList> { return f(); };
}

}  // namespace vexolt::funcs
