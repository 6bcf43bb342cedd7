#pragma once
// The top-processes and TCP socket-state collectors. Both read shell commands (top, ls,
// grep, ss) through a plugins::CommandRunner and run one after the other in one group, so
// at most one of their commands runs at a time.

#include "agent/funcs/collector.h"
#include "agent/funcs/metric.h"
#include "agent/plugins/cmd_run.h"

namespace vexolt::funcs {

// Three points per busy process (at most five), tagged "pid=<pid>,process=<name>,user=<user>",
// in this order: "sys.host.topprocess.cpu.usage", "sys.host.topprocess.memory.usage",
// "sys.host.topprocess.open.file". Empty after an ERROR line when top cannot be run.
MetricList Top(plugins::CommandRunner& runner);

// Three points, no tags: "sys.host.tcp.establish.count", "sys.host.tcp.timewait.count",
// "sys.host.tcp.closewait.count". Empty after an ERROR line when ss cannot be run.
MetricList SocketStatSummaryMetrics(plugins::CommandRunner& runner);

// The group's sources for the collector table, in call order: "agent/funcs.Top" and
// "agent/funcs.SocketStatSummaryMetrics". The commands run through env.runner, or through a
// SystemCommandRunner owned by the set when that is null.
CollectorSet TopCollector(const CollectorEnv& env);

}  // namespace vexolt::funcs
