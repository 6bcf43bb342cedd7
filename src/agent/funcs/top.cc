/*
 * Turns the parsed results of top and ss into gauge points, and packs both collectors into one set
 * whose two sources share a single command runner. Top gives three points per process, all under
 * one tag string; the socket summary gives three untagged counts. Either function logs an ERROR
 * line and returns an empty list when its toolkit call fails.
 */
#include "agent/funcs/top.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/toolkits/sys/socket_stat.h"
#include "agent/toolkits/sys/top.h"
#include "log/log.h"

namespace vexolt::funcs {

MetricList Top(plugins::CommandRunner& runner) {
  auto usages = sys::Top(runner);
  if (!usages.ok()) {
    log::ERRORF("[funcs][Top] get top5 info failed: {}", std::string(usages.status().message()));
    return {};
  }
  MetricList out;
  // Each process adds exactly three points, so this reserve is exact.
  out.reserve(usages->size() * 3);
  for (const sys::TopUsage& u : *usages) {
    // One tag string per process, shared by its cpu, memory and open-file points, so a consumer
    // can regroup the three points by tag.
    const std::vector<std::string> tags = {
        fmt::format("pid={},process={},user={}", u.Pid, u.Process, u.User)};
    out.push_back(GaugeValue("sys.host.topprocess.cpu.usage", u.Cpu, tags));
    out.push_back(GaugeValue("sys.host.topprocess.memory.usage", u.Mem, tags));
    out.push_back(GaugeValue("sys.host.topprocess.open.file", u.File, tags));
  }
  return out;
}

MetricList SocketStatSummaryMetrics(plugins::CommandRunner& runner) {
  auto states = sys::SocketStatSummary(runner);
  if (!states.ok()) {
    log::ERRORF("[funcs][SocketStatSummaryMetrics] get ss info failed: {}",
                std::string(states.status().message()));
    return {};
  }
  const std::vector<std::string> no_tags;
  MetricList out;
  out.reserve(3);
  out.push_back(GaugeValue("sys.host.tcp.establish.count", states->at("ESTAB"), no_tags));
  out.push_back(GaugeValue("sys.host.tcp.timewait.count", states->at("TIME-WAIT"), no_tags));
  out.push_back(GaugeValue("sys.host.tcp.closewait.count", states->at("CLOSE-WAIT"), no_tags));
  return out;
}

CollectorSet TopCollector(const CollectorEnv& env) {
  std::shared_ptr<plugins::CommandRunner> runner;
  if (env.runner != nullptr) {
    // Not owned: the environment's objects outlive the table.
    runner = std::shared_ptr<plugins::CommandRunner>(env.runner, [](plugins::CommandRunner*) {});
  } else {
    runner = std::make_shared<plugins::SystemCommandRunner>();
  }
  // Top is listed first, so its commands run before ss. The second member, the sampler list, is
  // left empty.
  return {{{"agent/funcs.Top", AlwaysList([runner] { return Top(*runner); })},
           {"agent/funcs.SocketStatSummaryMetrics",
            AlwaysList([runner] { return SocketStatSummaryMetrics(*runner); })}},
          {}};
}

}  // namespace vexolt::funcs
