/*
 * Turns keyword matches from the system-log follower into gauge points, and wires the follower and
 * the collector into one collector-table entry. The sampler thread appends matches to a
 * kernelLogAlarm shared with the collector. At each collection KernelLog takes every match and
 * counts them per keyword name from the KlogConfCache.
 */
#include "agent/funcs/kernel_log.h"

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

namespace vexolt::funcs {

MetricList KernelLog(const config::KlogConfCache& conf, sys::kernelLogAlarm& alarm) {
  MetricList out;
  const config::KlogConfList items = conf.GetItems();
  // Taken even without keywords, so matches never pile up.
  const std::vector<std::string> matches = alarm.Take();
  if (items->empty()) return out;
  std::unordered_map<std::string, int64_t> counts;
  // Matches whose name is not a current keyword are counted but never reported, so they are lost
  // with this take.
  for (const std::string& name : matches) ++counts[name];
  std::vector<std::string> tags(1);
  // Keywords are matched by Name but tagged by ShortName, and the output follows keyword order.
  // For example, three ext4 matches and none for oom give three 1-points for ext4 and then one
  // 0-point for oom.
  for (const config::KlogConf& c : *items) {
    tags[0] = "type=" + c.ShortName;
    const auto it = counts.find(c.Name);
    const int64_t n = it == counts.end() ? 0 : it->second;
    if (n == 0) {
      out.push_back(GaugeValue("sys.host.kernel.log", 0, tags));
      continue;
    }
    for (int64_t i = 0; i < n; ++i) out.push_back(GaugeValue("sys.host.kernel.log", 1, tags));
  }
  return out;
}

CollectorSet KernelLogCollector(const CollectorEnv& env) {
  std::shared_ptr<config::KlogConfCache> own;
  // Without a cache from the environment a private one is made, and `own` is captured by both
  // lambdas so that it lives as long as they do.
  config::KlogConfCache* conf = env.klog;
  if (conf == nullptr) {
    own = std::make_shared<config::KlogConfCache>();
    conf = own.get();
  }
  auto alarm = std::make_shared<sys::kernelLogAlarm>();
  const std::string messages = env.paths.Host(env.config->Klog.Path.empty() ? config::kDefaultKlogPath
                                                                            : env.config->Klog.Path);
  const std::string logdir = env.config->Log.Logdir;
  // The clock is held by pointer, so env.clock must outlive the returned set.
  common::Clock* clock = &env.clock;

  CollectorSet set;
  set.Collectors.push_back(
      {"agent/funcs.KernelLog", AlwaysList([own, conf, alarm] { return KernelLog(*conf, *alarm); })});
  set.Samplers.push_back(
      {"klog",
       [own, conf, alarm, messages, logdir, clock](std::stop_token st) {
         sys::CollectKernelLog(logdir, messages, *conf, *alarm, *clock, st);
       },
       // The follower returns only on a stop; the pause just gives it a thread of its own.
       [] { return std::chrono::seconds(3); }});
  return set;
}

}  // namespace vexolt::funcs
