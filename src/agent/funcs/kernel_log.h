#pragma once
// The kernel-log collector: one "sys.host.kernel.log" point per keyword match since the last
// collection (value 1, tag "type=<short name>"), or one point of value 0 for a keyword
// without a match. The matches come from the follower of the system log, which runs in a
// thread of its own from the history task.

#include <memory>

#include "agent/config/klog_conf.h"
#include "agent/funcs/collector.h"
#include "agent/funcs/metric.h"
#include "agent/toolkits/sys/klog.h"

namespace vexolt::funcs {

// The points for the current keywords, emptying the match list. Empty without keywords.
MetricList KernelLog(const config::KlogConfCache& conf, sys::kernelLogAlarm& alarm);

// The kernel-log source for the collector table: the collector "agent/funcs.KernelLog" and
// the sampler "klog", whose step is the follower of the system log (env.config's klog.path
// under the host root; the record file in log.logdir): it returns only when its stop token
// asks it to. The keywords are env.klog's (without one the monitor waits for ever).
CollectorSet KernelLogCollector(const CollectorEnv& env);

}  // namespace vexolt::funcs
