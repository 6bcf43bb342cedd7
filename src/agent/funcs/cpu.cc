/*
 * Keeps the last two samples of /proc/stat and turns their difference into per-row CPU
 * percentages, gauges and points. The sampler calls UpdateCpuStat on each step. It reads into a
 * spare sample under sampleMu_, shifts the two-slot history under an exclusive psLock, and reuses
 * the evicted sample as the next spare. Readers such as CpuMetrics, Rows and the per-field
 * accessors take psLock shared and compute newest minus previous for a row, giving NaN where no
 * interval exists. CpuMetrics also counts, per threshold, the per-CPU rows whose softirq reaches
 * it.
 */
#include "agent/funcs/cpu.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "log/log.h"

namespace vexolt::funcs {
namespace {

using sys::CpuUsage;

// NaN marks a value that has no interval behind it; CpuMetrics drops any row containing one.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Difference of a kernel counter; a counter that went backwards contributes nothing
// instead of wrapping around to an enormous value.
uint64_t Delta(uint64_t cur, uint64_t prev) { return cur >= prev ? cur - prev : 0; }

// Ticks counted for the row between the samples; 0 when Total did not advance.
double Ticks(const CpuUsage& cur, const CpuUsage& prev) {
  return static_cast<double>(Delta(cur.Total, prev.Total));
}

// 100 * d / T. Without ticks there is no interval to describe: NaN.
double Percent(uint64_t d, double t) {
  if (t == 0) return kNaN;
  // For example, 25 ticks out of 200 gives 12.5.
  return 100.0 * static_cast<double>(d) / t;
}

double Usage(const CpuUsage& c, const CpuUsage& p) {
  const double t = Ticks(c, p);
  if (t == 0) return kNaN;
  // Usage is the non-idle share: with 200 ticks and 150 idle, it is 25. Iowait counts as busy
  // here.
  return 100.0 * (t - static_cast<double>(Delta(c.Idle, p.Idle))) / t;
}

// Iowait may go backwards on some kernels; that reads as 0.
double Iowait(const CpuUsage& c, const CpuUsage& p, bool& backwards) {
  // The flag goes back to the caller, which logs once it has released psLock.
  backwards = c.Iowait < p.Iowait;
  if (backwards) return 0;
  // When Total did not advance, Percent returns NaN.
  return Percent(c.Iowait - p.Iowait, Ticks(c, p));
}

void LogIowaitBackwards() {
  log::WARNF(
      "[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
      "procStatHistory[1].Cpu.Iowait");
}

CpuRowValues ComputeRow(const CpuUsage& c, const CpuUsage& p, bool& iowait_backwards) {
  // Every field is divided by the same tick count, so all the percentages describe one interval.
  const double t = Ticks(c, p);
  CpuRowValues v;
  v.usage = Usage(c, p);
  v.idle = Percent(Delta(c.Idle, p.Idle), t);
  v.iowait = Iowait(c, p, iowait_backwards);
  v.irq = Percent(Delta(c.Irq, p.Irq), t);
  v.softirq = Percent(Delta(c.SoftIrq, p.SoftIrq), t);
  v.user = Percent(Delta(c.User, p.User), t);
  v.nice = Percent(Delta(c.Nice, p.Nice), t);
  v.system = Percent(Delta(c.System, p.System), t);
  v.steal = Percent(Delta(c.Steal, p.Steal), t);
  v.guest = Percent(Delta(c.Guest, p.Guest), t);
  return v;
}

bool AnyNaN(const CpuRowValues& v) {
  for (double x :
       {v.usage, v.idle, v.iowait, v.irq, v.softirq, v.user, v.nice, v.system, v.steal, v.guest}) {
    if (std::isnan(x)) return true;
  }
  return false;
}

// ordered_json keeps insertion order, so the fields always appear in this order.
nlohmann::ordered_json UsageJson(const CpuUsage& u) {
  return {{"User", u.User},     {"Nice", u.Nice},  {"System", u.System},   {"Idle", u.Idle},
          {"Iowait", u.Iowait}, {"Irq", u.Irq},    {"SoftIrq", u.SoftIrq}, {"Steal", u.Steal},
          {"Guest", u.Guest},   {"Total", u.Total}};
}

nlohmann::ordered_json SampleJson(const std::optional<sys::ProcStat>& s) {
  // An empty slot becomes JSON null.
  if (!s) return nullptr;
  nlohmann::ordered_json cpus = nlohmann::ordered_json::object();
  for (const auto& [name, u] : s->Cpus) cpus[name] = UsageJson(u);
  return {{"Cpus", std::move(cpus)},
          {"Ctxt", s->Ctxt},
          {"Processes", s->Processes},
          {"ProcsRunning", s->ProcsRunning},
          {"ProcsBlocked", s->ProcsBlocked}};
}

}  // namespace

// The stat path is resolved once, under the host root that paths describes.
CpuStats::CpuStats(const common::HostPaths& paths) : statFile_(paths.Proc("stat")) {}

// The Locked suffix means the caller holds sampleMu_. A failed read is logged and returned before
// anything is parsed into into.
absl::Status CpuStats::readProcStatLocked(sys::ProcStat& into) const {
  auto text = statFile_.Read();
  if (!text.ok()) {
    log::ERRORF("[funcs][CurrentProcStat] read /proc/stat failed: {}",
                std::string(text.status().message()));
    return text.status();
  }
  sys::parseProcStatInto(*text, into);
  return absl::OkStatus();
}

absl::StatusOr<sys::ProcStat> CpuStats::CurrentProcStat() const {
  // Taking sampleMu_ keeps this read from interleaving with a sampling step.
  std::lock_guard sample_lk(sampleMu_);
  sys::ProcStat ps;
  if (absl::Status s = readProcStatLocked(ps); !s.ok()) return s;
  return ps;
}

absl::Status CpuStats::UpdateCpuStat() {
  std::lock_guard sample_lk(sampleMu_);
  // Reading into spare_ reuses the rows that the evicted sample had already allocated.
  if (absl::Status s = readProcStatLocked(spare_); !s.ok()) return s;
  sys::ProcStat& fresh = spare_;

  std::optional<sys::ProcStat> evicted;
  {
    std::unique_lock lk(psLock);
    auto& newest = procStatHistory[0];
    auto& previous = procStatHistory[1];
    // The carry-over below needs a full pair; the first two samples are simply shifted in.
    if (newest && previous) {
      // A row that counted no tick since the last sample keeps its last pair, so it goes on
      // reporting the last interval in which it counted instead of 0/0.
      for (auto& [name, row] : fresh.Cpus) {
        auto n = newest->Cpus.find(name);
        if (n == newest->Cpus.end()) continue;
        auto p = previous->Cpus.find(name);
        if (p == previous->Cpus.end()) continue;
        // For example, if cpu3's Total stays at 500, fresh takes newest's row and newest takes
        // previous's row. After the shift, the pair for that row is again the old newest and the
        // old previous.
        if (row.Total == n->second.Total) {
          row = n->second;
          n->second = p->second;
        }
      }
    }
    // previous is moved out before the shift, or it would be lost when newest moves into it.
    evicted = std::move(previous);
    previous = std::move(newest);
    newest = std::move(fresh);
  }
  // The evicted sample's rows are reused by the next read.
  spare_ = evicted ? std::move(*evicted) : sys::ProcStat{};
  return absl::OkStatus();
}

bool CpuStats::CpuPrepared() const {
  std::shared_lock lk(psLock);
  // Prepared means two samples exist, that is, after two successful updates.
  return procStatHistory[1].has_value();
}

ProcStatSlots CpuStats::GetProcStats() const {
  std::shared_lock lk(psLock);
  // Both slots are copied out under the shared lock, so the caller works on a stable pair.
  return ProcStatSlots{procStatHistory[0], procStatHistory[1]};
}

void CpuStats::SetHistoryForTest(ProcStatSlots slots) {
  std::unique_lock lk(psLock);
  procStatHistory[0] = std::move(slots.newest);
  procStatHistory[1] = std::move(slots.previous);
}

// Applies f to one row's newest and previous values under a shared psLock. The result is NaN
// before two samples exist, or when either sample lacks the row.
template <typename F>
double CpuStats::RowValue(std::string_view row, F&& f) const {
  std::shared_lock lk(psLock);
  const auto& newest = procStatHistory[0];
  const auto& previous = procStatHistory[1];
  if (!newest || !previous) return kNaN;
  auto c = newest->Cpus.find(row);
  auto p = previous->Cpus.find(row);
  if (c == newest->Cpus.end() || p == previous->Cpus.end()) return kNaN;
  return f(c->second, p->second);
}

double CpuStats::cpuUsage(std::string_view row) const { return RowValue(row, Usage); }

double CpuStats::cpuIdleUsage(std::string_view row) const {
  return RowValue(row, [](const CpuUsage& c, const CpuUsage& p) {
    return Percent(Delta(c.Idle, p.Idle), Ticks(c, p));
  });
}

double CpuStats::cpuIowait(std::string_view row) const {
  bool backwards = false;
  const double v =
      RowValue(row, [&](const CpuUsage& c, const CpuUsage& p) { return Iowait(c, p, backwards); });
  // Logged only after RowValue has returned, so outside psLock.
  if (backwards) LogIowaitBackwards();
  return v;
}

// Defines one accessor per field, each using the same delta-over-ticks formula.
#define VEXOLT_CPU_FIELD_VALUE(FN, FIELD)                           \
  double CpuStats::FN(std::string_view row) const {                 \
    return RowValue(row, [](const CpuUsage& c, const CpuUsage& p) { \
      return Percent(Delta(c.FIELD, p.FIELD), Ticks(c, p));         \
    });                                                             \
  }
VEXOLT_CPU_FIELD_VALUE(cpuIrq, Irq)
VEXOLT_CPU_FIELD_VALUE(cpuSoftIrq, SoftIrq)
VEXOLT_CPU_FIELD_VALUE(cpuUser, User)
VEXOLT_CPU_FIELD_VALUE(cpuNice, Nice)
VEXOLT_CPU_FIELD_VALUE(cpuSystem, System)
VEXOLT_CPU_FIELD_VALUE(cpuSteal, Steal)
VEXOLT_CPU_FIELD_VALUE(cpuGuest, Guest)
#undef VEXOLT_CPU_FIELD_VALUE

std::vector<CpuStats::Row> CpuStats::Rows() const {
  std::vector<Row> rows;
  std::shared_lock lk(psLock);
  const auto& newest = procStatHistory[0];
  const auto& previous = procStatHistory[1];
  // Before two samples exist there are no rows at all.
  if (!newest || !previous) return rows;
  rows.reserve(newest->Cpus.size());
  for (const auto& [name, cur] : newest->Cpus) {
    auto p = previous->Cpus.find(name);
    // A row that came up since the previous sample has no pair yet.
    if (p == previous->Cpus.end()) continue;
    Row& r = rows.emplace_back();
    r.name = name;
    r.total = cur.Total;
    // ComputeRow records the iowait flag in the row; CpuMetrics logs it later, outside the lock.
    r.values = ComputeRow(cur, p->second, r.iowait_backwards);
  }
  return rows;
}

MetricList CpuMetrics(const CpuStats& stats, CpuGauges& gauges) {
  MetricList out;
  // Before the history holds two samples there are no points at all, not even the four counts.
  if (!stats.CpuPrepared()) return out;
  const std::vector<CpuStats::Row> rows = stats.Rows();
  // Ten points per row plus the four counts.
  out.reserve(rows.size() * 10 + 4);

  static constexpr double kThresholds[4] = {50, 70, 85, 90};
  int64_t counts[4] = {0, 0, 0, 0};
  std::vector<std::string> tags(1);
  for (const CpuStats::Row& r : rows) {
    if (r.iowait_backwards) LogIowaitBackwards();
    const CpuRowValues& v = r.values;
    if (AnyNaN(v)) {
      // The whole row is skipped: no gauges, no points, and it adds nothing to the counts.
      log::ERRORF("[funcs][CpuMetrics] Value nan exist. cpu: {}, total: {} \n", r.name, r.total);
      continue;
    }
    // The aggregate "cpu" row is left out of the counts. A row with softirq 88 counts toward 50,
    // 70 and 85, but not 90.
    if (r.name != "cpu") {
      for (int i = 0; i < 4; ++i) {
        if (v.softirq >= kThresholds[i]) ++counts[i];
      }
    }
    const prometheus::Labels labels{{"cpu", r.name}};
    const std::pair<GaugeFamily*, double> gauge_values[] = {
        {gauges.Usage, v.usage}, {gauges.Idle, v.idle},       {gauges.Iowait, v.iowait},
        {gauges.Irq, v.irq},     {gauges.SoftIrq, v.softirq}, {gauges.User, v.user},
        {gauges.Nice, v.nice},   {gauges.System, v.system},   {gauges.Steal, v.steal},
        {gauges.Guest, v.guest}};
    // Each gauge family gets one child per row name.
    for (const auto& [family, value] : gauge_values) family->Add(labels).Set(value);

    // The single tag is overwritten for each row instead of building a new vector.
    tags[0] = "cpu=" + r.name;
    out.push_back(GaugeValue("sys.host.cpu.usage", v.usage, tags));
    out.push_back(GaugeValue("sys.host.cpu.iowait", v.iowait, tags));
    out.push_back(GaugeValue("sys.host.cpu.irq", v.irq, tags));
    out.push_back(GaugeValue("sys.host.cpu.softirq", v.softirq, tags));
    out.push_back(GaugeValue("sys.host.cpu.idle", v.idle, tags));
    out.push_back(GaugeValue("sys.host.cpu.user", v.user, tags));
    out.push_back(GaugeValue("sys.host.cpu.nice", v.nice, tags));
    out.push_back(GaugeValue("sys.host.cpu.system", v.system, tags));
    out.push_back(GaugeValue("sys.host.cpu.steal", v.steal, tags));
    out.push_back(GaugeValue("sys.host.cpu.guest", v.guest, tags));
  }

  const prometheus::Labels count_labels{{"cpu", "cpu"}};
  GaugeFamily* const count_gauges[4] = {gauges.SoftIrqHigher50.get(), gauges.SoftIrqHigher70.get(),
                                        gauges.SoftIrqHigher85.get(), gauges.SoftIrqHigher90.get()};
  static constexpr const char* kCountMetrics[4] = {
      "sys.host.cpu.softirq.higher50", "sys.host.cpu.softirq.higher70",
      "sys.host.cpu.softirq.higher85", "sys.host.cpu.softirq.higher90"};
  const std::vector<std::string> no_tags;
  for (int i = 0; i < 4; ++i) {
    const double n = static_cast<double>(counts[i]);
    // The count gauges are held apart from the registry and are skipped when null; the points are
    // added either way.
    if (count_gauges[i] != nullptr) count_gauges[i]->Add(count_labels).Set(n);
    // All four counts are emitted on every collection, including zeros.
    out.push_back(GaugeValue(kCountMetrics[i], n, no_tags));
  }
  return out;
}

// The ten per-field gauges are registered with registry. The four threshold gauges come from
// UnpublishedHostGauge and are kept only here.
CpuGauges::CpuGauges(Registry& registry)
    : Usage(&registry.AddHostGauge("cpu_usage", "node cpu usage")),
      Iowait(&registry.AddHostGauge("cpu_iowait", "node cpu iowait")),
      Irq(&registry.AddHostGauge("cpu_irq", "node cpu irq")),
      SoftIrq(&registry.AddHostGauge("cpu_softirq", "node cpu softirq")),
      Idle(&registry.AddHostGauge("cpu_idle", "node cpu idle")),
      User(&registry.AddHostGauge("cpu_user", "node cpu user")),
      Nice(&registry.AddHostGauge("cpu_nice", "node cpu nice")),
      System(&registry.AddHostGauge("cpu_system", "node cpu system")),
      Steal(&registry.AddHostGauge("cpu_steal", "node cpu steal")),
      Guest(&registry.AddHostGauge("cpu_guest", "node cpu guest")),
      SoftIrqHigher50(Registry::UnpublishedHostGauge("cpu_softirq_higher50", "node cpu softirq higher 50")),
      SoftIrqHigher70(Registry::UnpublishedHostGauge("cpu_softirq_higher70", "node cpu softirq higher 70")),
      SoftIrqHigher85(Registry::UnpublishedHostGauge("cpu_softirq_higher85", "node cpu softirq higher 85")),
      SoftIrqHigher90(Registry::UnpublishedHostGauge("cpu_softirq_higher90", "node cpu softirq higher 90")) {}

// Each call builds a new CpuStats, so the history is private to this set.
CollectorSet CpuCollector(const CollectorEnv& env) { return CpuCollector(env, std::make_shared<CpuStats>(env.paths)); }

// This overload lets a caller pass in, and keep, the CpuStats that the collector and the sampler
// share.
CollectorSet CpuCollector(const CollectorEnv& env, std::shared_ptr<CpuStats> stats) {
  auto gauges = std::make_shared<CpuGauges>(env.registry);
  CollectorSet set;
  set.Collectors.push_back(
      {"agent/funcs.CpuMetrics", AlwaysList([stats, gauges] { return CpuMetrics(*stats, *gauges); })});
  // Read failures are logged by UpdateCpuStat; the history keeps its last pair.
  set.Samplers.push_back({"cpu", [stats](std::stop_token) { (void)stats->UpdateCpuStat(); }, {}});
  return set;
}

nlohmann::ordered_json ProcStatHistoryJson(const ProcStatSlots& slots) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  // The array is always two entries long, newest first, with null for an empty slot.
  arr.push_back(SampleJson(slots.newest));
  arr.push_back(SampleJson(slots.previous));
  return arr;
}

}  // namespace vexolt::funcs
