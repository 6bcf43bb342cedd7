#pragma once
// The agent's own metrics: its CPU and memory and those of its updater program, whether the
// plugin download address answers, the upload retries, and the volume waiting in the spool.

#include <string>

#include "agent/funcs/collector.h"
#include "agent/funcs/metric.h"
#include "agent/funcs/process.h"

namespace vexolt::funcs {

// Time-out of the address check.
inline constexpr std::chrono::seconds kCheckAddrTimeout{5};

// Three points ("sys.host.agent.alive" 1, ".cpu.usage", ".memory.used"), or five with the
// updater's "sys.host.agentupdate.cpu.usage" and ".memory.used" when getPid finds it.
MetricList AgentMetrics(const ProcessEnv& env, const ProcessCpuTable& table);

// Whether an HTTP GET of wholePath gets any response (5 s), whatever its status. Only http
// and https addresses are fetched.
bool CheckAddr(const std::string& wholePath);

// "sys.host.agent.addr.resolution": 0 when plugin.wget answered, 1 when it did not.
MetricList AgentAddrResolution(const std::string& wget);

// "sys.host.agent.retry", "sys.host.agent.gray.retry": the retry counters since start-up.
MetricList AgentRetry(const grpc::TransferCounters& counters);

// "sys.host.filled.data.volume": the apparent size of the spool directory in whole MiB, from
// du; 0 when the directory does not exist (no command is run) or the output does not parse.
// The directory is quoted for the shell, so its name is only ever a name.
MetricList FilledDataMetrics(plugins::CommandRunner& runner, const std::string& datadir);

// The text as one shell word (single-quoted).
std::string ShellQuote(const std::string& text);

// The sources for the collector table: "agent/funcs.AgentMetrics" with the CPU-table sampler
// (pause interval.agent; below 1 it becomes 10 in the configuration), and one collector each
// for "agent/funcs.AgentAddrResolution", "agent/funcs.AgentRetry" and
// "agent/funcs.FilledDataMetrics".
CollectorSet AgentCollector(const CollectorEnv& env);
CollectorSet AgentAddrCollector(const CollectorEnv& env);
CollectorSet AgentRetryCollector(const CollectorEnv& env);
CollectorSet FilledDataCollector(const CollectorEnv& env);

}  // namespace vexolt::funcs
