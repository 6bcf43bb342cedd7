#pragma once
// The open-files collector: file handles allocated on the host, and the smaller of the
// kernel's limit (/proc/sys/fs/file-max) and the hard limit for all users in
// /etc/security/limits.conf.

#include "agent/funcs/collector.h"
#include "agent/funcs/metric.h"
#include "common/host_paths.h"

namespace vexolt::funcs {

// Three points, no tags: "sys.host.open.file.used", "sys.host.open.file.used.percent"
// (used / max, a fraction 0..1), "sys.host.open.file.max". Each file is read only when the
// ones before it gave their value; the first failure logs one ERROR line and gives an
// empty list.
MetricList OpenFileNum(const common::HostPaths& paths);

// The open-files source for the collector table: "agent/funcs.OpenFileNum".
CollectorSet OpenFileCollector(const CollectorEnv& env);

}  // namespace vexolt::funcs
