#pragma once
// CPU statistics: the once-a-second /proc/stat history and the collector that turns the
// last two samples into per-row percentages and soft-interrupt counts.

#include <absl/status/status.h>
#include <absl/status/statusor.h>

#include <array>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/funcs/collector.h"
#include "agent/funcs/metric.h"
#include "agent/funcs/registry.h"
#include "agent/toolkits/sys/proc_stat.h"
#include "common/file.h"
#include "common/host_paths.h"

namespace vexolt::funcs {

// Registry gauges of the CPU collector, label "cpu" = the /proc/stat row name. Created and
// registered when constructed (registering again on the same registry reuses the families).
struct CpuGauges {
  explicit CpuGauges(Registry& registry);

  GaugeFamily* Usage = nullptr;
  GaugeFamily* Iowait = nullptr;
  GaugeFamily* Irq = nullptr;
  GaugeFamily* SoftIrq = nullptr;
  GaugeFamily* Idle = nullptr;
  GaugeFamily* User = nullptr;
  GaugeFamily* Nice = nullptr;
  GaugeFamily* System = nullptr;
  GaugeFamily* Steal = nullptr;
  GaugeFamily* Guest = nullptr;
  // Counts of processors with high soft-interrupt load (label cpu="cpu"). Kept but not
  // registered, so they are not published.
  std::unique_ptr<GaugeFamily> SoftIrqHigher50;
  std::unique_ptr<GaugeFamily> SoftIrqHigher70;
  std::unique_ptr<GaugeFamily> SoftIrqHigher85;
  std::unique_ptr<GaugeFamily> SoftIrqHigher90;
};

// The two history slots, newest first; an empty slot has no value.
struct ProcStatSlots {
  std::optional<sys::ProcStat> newest;
  std::optional<sys::ProcStat> previous;
};

// The ten percentages of one CPU row over the last sample interval.
struct CpuRowValues {
  double usage = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  double user = 0, nice = 0, system = 0, steal = 0, guest = 0;
};

// Owner of the /proc/stat history. One instance per agent. All members are thread-safe:
// the sampler writes under psLock, every reader takes it shared.
class CpuStats {
 public:
  explicit CpuStats(const common::HostPaths& paths);
  CpuStats(const CpuStats&) = delete;
  CpuStats& operator=(const CpuStats&) = delete;

  // One read of /proc/stat (through the descriptor the sampler keeps open). A read failure
  // is logged at ERROR and returned.
  absl::StatusOr<sys::ProcStat> CurrentProcStat() const;

  // One sampler step: reads a sample and shifts it into the history. On a read error the
  // history is left as it is and the error is returned.
  absl::Status UpdateCpuStat();

  // True when the history holds two samples.
  bool CpuPrepared() const;

  // Copies of both slots, taken under the lock.
  ProcStatSlots GetProcStats() const;

  // Percentages of row R between the previous and the newest sample, each read under the
  // lock on its own. NaN when the row has no interval to describe: it is missing from either
  // sample, or its Total did not advance. A counter that went backwards contributes 0
  // (cpuIowait logs a WARN line in that case).
  double cpuUsage(std::string_view row) const;
  double cpuIdleUsage(std::string_view row) const;
  double cpuIowait(std::string_view row) const;
  double cpuIrq(std::string_view row) const;
  double cpuSoftIrq(std::string_view row) const;
  double cpuUser(std::string_view row) const;
  double cpuNice(std::string_view row) const;
  double cpuSystem(std::string_view row) const;
  double cpuSteal(std::string_view row) const;
  double cpuGuest(std::string_view row) const;

  // One row as the collector sees it.
  struct Row {
    std::string name;
    uint64_t total = 0;             // the newest sample's Total
    bool iowait_backwards = false;  // the kernel's Iowait counter decreased
    CpuRowValues values;
  };
  // Every row that both samples hold, in ascending name order, read under one hold of the
  // lock so that all rows describe the same pair of samples. Logs nothing. Empty when the
  // history is not prepared.
  std::vector<Row> Rows() const;

  // Installs the history directly (tests of the collector and of the dump).
  void SetHistoryForTest(ProcStatSlots slots);

 private:
  template <typename F>
  double RowValue(std::string_view row, F&& f) const;
  // CurrentProcStat into a sample that may hold an older one (its rows are reused). Needs
  // sampleMu_.
  absl::Status readProcStatLocked(sys::ProcStat& into) const;

  mutable std::shared_mutex psLock;
  // [0] newest, [1] previous.
  std::array<std::optional<sys::ProcStat>, 2> procStatHistory;
  // /proc/stat kept open, and the sample that left the history last, whose rows the next
  // sampler step fills in place. Taken before psLock, never under it.
  mutable std::mutex sampleMu_;
  mutable file::RereadFile statFile_;
  sys::ProcStat spare_;
};

// The CPU collector: ten points per row of the newest sample that the previous one also
// holds (rows with a NaN value are logged and left out), then the four soft-interrupt
// counts. Sets the registry gauges with the unrounded values. Empty until the history
// holds two samples.
MetricList CpuMetrics(const CpuStats& stats, CpuGauges& gauges);

// The CPU source for the collector table: the collector "agent/funcs.CpuMetrics" and the
// once-a-second sampler "cpu" (UpdateCpuStat), sharing one history and one set of gauges.
CollectorSet CpuCollector(const CollectorEnv& env);
// The same over a history the caller keeps too (the management API reads it through
// GetProcStats).
CollectorSet CpuCollector(const CollectorEnv& env, std::shared_ptr<CpuStats> stats);

// JSON form of the history for the management dump: [newest, previous], null for an empty
// slot; "Cpus" rows in ascending name order.
nlohmann::ordered_json ProcStatHistoryJson(const ProcStatSlots& slots);

}  // namespace vexolt::funcs
