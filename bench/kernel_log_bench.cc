// Cost of the kernel-log monitor's work per system-log line (parse and keyword search, for
// kernel and other lines) and of one KernelLog collection.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/config/klog_conf.h"
#include "agent/funcs/kernel_log.h"
#include "agent/toolkits/sys/klog.h"
#include "transfer.pb.h"

namespace {

using namespace vexolt;

const std::vector<std::string> kLines = {
    "Nov 14 08:00:01 web-3 systemd[1]: Started Daily apt download activities.",
    "Nov 14 08:00:02 web-3 kernel: [ 1021.004512] EXT4-fs error (device sda1): ext4_find_entry:1455: inode #2",
    "Nov 14 08:00:03 web-3 kernel: [1022.117000] Out of memory: Killed process 4242 (java) total-vm:8123456kB",
    "Nov 14 08:00:06 web-3 CRON[5151]: (root) CMD (run-parts /etc/cron.hourly)",
    "Nov 14 08:00:07 web-3 kernel: [1026.500000] e1000e 0000:00:19.0 eth0: NIC Link is Up 1000 Mbps Full Duplex",
};

std::vector<config::KlogConf> Keywords() {
  return {{1, "EXT4-fs error", "", "ext4"},
          {2, "Out of memory", "", "oom"},
          {3, "I/O error, dev [a-z]+", "", "io"},
          {4, "(mce|Machine check): [A-Z]", "", "mce"},
          {5, "NIC Link is Down", "", "link"}};
}

// One line as the follower handles it: parse, then search the keywords in a kernel line.
void BM_HandleLine(benchmark::State& state) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const std::vector<config::KlogConf> kw = Keywords();
  size_t i = 0;
  for (auto _ : state) {
    auto info = sys::analysisKlogString(kLines[i++ % kLines.size()], now);
    if (info) benchmark::DoNotOptimize(sys::errorKeywordMatch(info->message, kw));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleLine);

// One collection: five keywords, n matches waiting.
void BM_KernelLog(benchmark::State& state) {
  config::KlogConfCache conf;
  ::vexolt::KernelLogConfResponse resp;
  for (const auto& k : Keywords()) {
    auto* c = resp.add_klogconfs();
    c->set_name(k.Name);
    c->set_shortname(k.ShortName);
  }
  conf.UpdateKlogConfCache(resp);
  sys::kernelLogAlarm alarm;
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    for (int j = 0; j < n; ++j) alarm.Append(j % 2 ? "EXT4-fs error" : "Out of memory");
    state.ResumeTiming();
    benchmark::DoNotOptimize(funcs::KernelLog(conf, alarm));
  }
}
BENCHMARK(BM_KernelLog)->Arg(0)->Arg(10);

}  // namespace
BENCHMARK_MAIN();
