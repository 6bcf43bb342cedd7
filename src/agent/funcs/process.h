#pragma once
// Processes: the host's task count against the PID limit, the CPU table of the agent and its
// updater program, the command helper of the command-based collectors, and the
// watched-process and watched-port collectors (whose lists are always empty in this agent).

#include <absl/status/statusor.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/funcs/collector.h"
#include "agent/funcs/metric.h"
#include "agent/plugins/cmd_run.h"
#include "common/clock.h"
#include "common/host_paths.h"

namespace vexolt::funcs {

// Time-out of the commands run through getCmdOutBytes.
inline constexpr std::chrono::seconds kCmdTimeout{3};
// pgrep runs without a shell; it is bounded like every other command.
inline constexpr std::chrono::seconds kPgrepTimeout{5};
// The updater program's command line, found with pgrep -f. The bracket keeps the pattern
// from matching the command line of another pgrep looking for the updater (the agent's two
// look-ups may run at the same time), while it matches the same updater processes.
inline constexpr char kUpdaterPattern[] = "[a]gent-update/bin/agent-update";

// Two points, no tags: "sys.host.process.count.percent", "sys.host.process.count". Empty
// after "[funcs][ProcessPercent] get process percent failed: <error>" at ERROR.
MetricList ProcessPercent(const common::HostPaths& paths);

// Standard output of "sh -c cmdStr" (3 s). Errors: "[sys][getCmdOutBytes] exec cmd timeout,
// killed." and "[sys][getCmdOutBytes] exec cmd failed, error.", each after its log line.
absl::StatusOr<std::string> getCmdOutBytes(plugins::CommandRunner& runner, const std::string& cmdStr);

// CPU time of a process (user + system) over one second of the clock, in percent of one
// CPU. 0 with an ERROR line when the process cannot be read, or when stop is requested
// during the second.
double GetPIDCPUPercent(const common::HostPaths& self, pid_t pid, common::Clock& clock, std::stop_token st);

// Resident memory of a process in MiB (truncated).
absl::StatusOr<int32_t> GetMemUsage(const common::HostPaths& self, pid_t pid);

// The updater's PID: "pgrep -f agent-update/bin/agent-update", trimmed. Errors "process not
// exist" (no output) and "multiple process" (more than one line).
absl::StatusOr<std::string> getPid(plugins::CommandRunner& runner);

// GProcessCPUMap: CPU percent per PID. Any thread.
class ProcessCpuTable {
 public:
  void addProcessStat(int32_t pid, double cpu);
  // The stored percent; 0 with "[funcs][getProcessStat] Pid is not existed.\n" when none.
  double getProcessStat(int32_t pid) const;

 private:
  mutable std::shared_mutex GProcessCPUMapLocker;
  std::map<int32_t, double> GProcessCPUMap;
};

// What the process samplers and collectors share.
struct ProcessEnv {
  common::HostPaths self;  // the agent's own /proc
  common::Clock& clock;
  plugins::CommandRunner& runner;
  pid_t own_pid;
};

// One step of the CPU-table sampler: the agent itself (negative stored as 0), then the
// updater when getPid finds it. About two seconds.
void UpdateProcessStat(const ProcessEnv& env, ProcessCpuTable& table, std::stop_token st);

// One step of the shared-process sampler: runs "ps aux"; the watched list being empty,
// nothing is stored.
void UpdateCommonProcessStat(plugins::CommandRunner& runner);

// The watched-process and watched-port collectors; the lists are empty, so both always
// return an empty list ("ps aux" is still run by the first).
MetricList ProcessMetricsSafe(plugins::CommandRunner& runner);
MetricList PortMetrics();

// The sources for the collector table:
//  "agent/funcs.PortMetrics", "agent/funcs.ProcessMetricsSafe" and the shared-process
//  sampler (pause transfer.interval / 2, at least one second; a transfer.interval below 1
//  becomes 60 in the configuration);
CollectorSet WatchedProcessCollector(const CollectorEnv& env);
//  "agent/funcs.ProcessPercent".
CollectorSet ProcessCountCollector(const CollectorEnv& env);

// The runner a source uses: env.runner, or one of its own running real processes.
std::shared_ptr<plugins::CommandRunner> RunnerOf(const CollectorEnv& env);

}  // namespace vexolt::funcs
