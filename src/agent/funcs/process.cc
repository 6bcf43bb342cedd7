/*
 * Gathers process metrics and state for the agent. ProcessPercent turns
 * sys::ProcessPercentThread's result into two gauges. A PID's CPU percent comes from two reads of
 * utime+stime in /proc/<pid>/stat, one clock-second apart. UpdateProcessStat stores that value for
 * the agent and then for the updater found by getPid, in a ProcessCpuTable guarded by a shared
 * mutex. Commands go through a CommandRunner, which RunnerOf borrows from the env or creates; the
 * collector factories capture it, or the host paths, in their lambdas.
 */
#include "agent/funcs/process.h"

#include <absl/strings/ascii.h>
#include <absl/strings/numbers.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <string_view>

#include "agent/toolkits/sys/process_count.h"
#include "common/file.h"
#include "log/log.h"

namespace vexolt::funcs {

using std::chrono::seconds;

MetricList ProcessPercent(const common::HostPaths& paths) {
  auto p = sys::ProcessPercentThread(paths);
  if (!p.ok()) {
    log::ERRORF("[funcs][ProcessPercent] get process percent failed: {}", std::string(p.status().message()));
    return {};
  }
  const std::vector<std::string> no_tags;
  MetricList out;
  out.push_back(GaugeValue("sys.host.process.count.percent", p->UsedPercent, no_tags));
  out.push_back(GaugeValue("sys.host.process.count", p->Count, no_tags));
  return out;
}

absl::StatusOr<std::string> getCmdOutBytes(plugins::CommandRunner& runner, const std::string& cmdStr) {
  plugins::CommandOutput r = runner.Shell(cmdStr, kCmdTimeout);
  // Timeout is checked before err, so a killed command reports deadline exceeded whatever err
  // holds.
  if (r.timedOut) {
    log::ERRORF("[sys][getCmdOutBytes] exec cmd:{} timeout, killed", cmdStr);
    return absl::DeadlineExceededError("[sys][getCmdOutBytes] exec cmd timeout, killed.");
  }
  if (!r.err.ok()) {
    log::ERRORF("[sys][getCmdOutBytes] exec cmd:{} failed, error:{}", cmdStr, std::string(r.err.message()));
    return absl::UnknownError("[sys][getCmdOutBytes] exec cmd failed, error.");
  }
  return std::move(r.out);
}

namespace {

bool ParseU64(std::string_view text, uint64_t* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // Both checks are needed: from_chars accepts a numeric prefix, so "12x" would yield 12 without
  // the end check; empty text fails.
  return ec == std::errc() && end == text.data() + text.size();
}

// utime + stime of /proc/<pid>/stat, in clock ticks.
absl::StatusOr<uint64_t> CpuTicks(const common::HostPaths& self, pid_t pid) {
  auto text = file::ToString(self.Proc(std::to_string(pid) + "/stat"));
  if (!text.ok()) return text.status();
  // The command name (field 2) may hold blanks and parentheses: fields are counted after its
  // closing parenthesis, which starts with field 3.
  const size_t close = text->rfind(')');
  // rfind rather than find, so a name such as "my (agent) x" ends at its last parenthesis.
  if (close == std::string::npos) return absl::InvalidArgumentError("malformed stat of process " + std::to_string(pid));
  std::vector<std::string_view> fields;
  std::string_view rest(*text);
  rest.remove_prefix(close + 1);
  size_t i = 0;
  while (i < rest.size() && fields.size() < 13) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    const size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    if (i > start) fields.push_back(rest.substr(start, i - start));
  }
  uint64_t utime = 0, stime = 0;
  // fields[0] is field 3 (state); utime and stime are fields 14 and 15.
  if (fields.size() < 13 || !ParseU64(fields[11], &utime) || !ParseU64(fields[12], &stime)) {
    return absl::InvalidArgumentError("malformed stat of process " + std::to_string(pid));
  }
  return utime + stime;
}

}  // namespace

double GetPIDCPUPercent(const common::HostPaths& self, pid_t pid, common::Clock& clock, std::stop_token st) {
  auto before = CpuTicks(self, pid);
  if (!before.ok()) {
    log::ERRORF("[funcs][GetPIDCPUPercent] Get process error: {} \n", std::string(before.status().message()));
    return 0;
  }
  const auto t0 = clock.Monotonic();
  // A stop request ends the measurement with 0 and no log line.
  if (!clock.SleepFor(seconds(1), st)) return 0;
  auto after = CpuTicks(self, pid);
  // Elapsed time is measured on the clock rather than assumed to be one second, so a longer sleep
  // scales the rate down.
  const auto elapsed = std::chrono::duration<double>(clock.Monotonic() - t0).count();
  if (!after.ok()) {
    log::ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: {} \n", std::string(after.status().message()));
    return 0;
  }
  if (elapsed <= 0) return 0;
  static const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  // With 100 ticks per second, a rise from 1500 to 1700 ticks is 2 s of CPU; over 1 s that gives
  // 200, two CPUs busy. A counter that falls gives a negative result.
  const double used = (static_cast<double>(*after) - static_cast<double>(*before)) / ticks_per_second;
  return used / elapsed * 100;
}

absl::StatusOr<int32_t> GetMemUsage(const common::HostPaths& self, pid_t pid) {
  auto text = file::ToString(self.Proc(std::to_string(pid) + "/statm"));
  if (!text.ok()) return text.status();
  // size resident shared ...
  std::string_view rest(*text);
  const size_t sp = rest.find(' ');
  // statm's second field is resident pages; with no blank the view stays empty and ParseU64 fails.
  std::string_view resident = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  resident = resident.substr(0, resident.find_first_of(" \n"));
  uint64_t pages = 0;
  if (!ParseU64(resident, &pages)) {
    return absl::InvalidArgumentError("malformed statm of process " + std::to_string(pid));
  }
  static const uint64_t page_size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // Pages times page size, shifted right by 20, gives whole MiB. For example, 2600 pages of 4096
  // bytes is 10649600 bytes, which is 10 MiB. The min caps the value at INT32_MAX before the
  // narrowing cast.
  return static_cast<int32_t>(std::min<uint64_t>((pages * page_size) >> 20, INT32_MAX));
}

absl::StatusOr<std::string> getPid(plugins::CommandRunner& runner) {
  // The exit status is not used: pgrep exits 1 when nothing matches.
  plugins::CommandOutput r = runner.Exec({"pgrep", "-f", kUpdaterPattern}, kPgrepTimeout);
  // Output is one PID per line. A timeout is logged, but whatever was printed is still used.
  std::string out(absl::StripAsciiWhitespace(r.out));
  if (r.timedOut) log::ERRORF("[funcs][getPid] pgrep timeout, killed");
  if (out.empty()) return absl::NotFoundError("process not exist");
  if (out.find('\n') != std::string::npos) return absl::FailedPreconditionError("multiple process");
  return out;
}

void ProcessCpuTable::addProcessStat(int32_t pid, double cpu) {
  // Writers take the lock exclusively; getProcessStat takes it shared, so lookups can run
  // alongside each other.
  std::unique_lock lk(GProcessCPUMapLocker);
  GProcessCPUMap[pid] = cpu;
}

double ProcessCpuTable::getProcessStat(int32_t pid) const {
  std::shared_lock lk(GProcessCPUMapLocker);
  auto it = GProcessCPUMap.find(pid);
  if (it == GProcessCPUMap.end()) {
    log::ERRORF("[funcs][getProcessStat] Pid is not existed.\n");
    return 0;
  }
  return it->second;
}

void UpdateProcessStat(const ProcessEnv& env, ProcessCpuTable& table, std::stop_token st) {
  const double own = GetPIDCPUPercent(env.self, env.own_pid, env.clock, st);
  // A negative result for the agent is stored as 0; the updater's value is stored as returned.
  table.addProcessStat(env.own_pid, std::max(own, 0.0));
  auto updater = getPid(env.runner);
  // A getPid error or a stop request skips the updater, leaving any earlier entry for it
  // unchanged.
  if (!updater.ok() || st.stop_requested()) return;
  int32_t pid = 0;
  if (!absl::SimpleAtoi(*updater, &pid) || pid <= 0) return;
  table.addProcessStat(pid, GetPIDCPUPercent(env.self, pid, env.clock, st));
}

void UpdateCommonProcessStat(plugins::CommandRunner& runner) {
  auto out = getCmdOutBytes(runner, "ps aux");
  if (!out.ok()) return;
  // No watched process: nothing to store.
}

MetricList ProcessMetricsSafe(plugins::CommandRunner& runner) {
  auto out = getCmdOutBytes(runner, "ps aux");
  if (!out.ok()) return {};
  // The watched list is empty: no point.
  return {};
}

MetricList PortMetrics() { return {}; }

std::shared_ptr<plugins::CommandRunner> RunnerOf(const CollectorEnv& env) {
  // The no-op deleter makes the shared_ptr borrow env.runner without owning it, so that runner
  // must outlive every collector holding it. Otherwise the shared_ptr owns a new
  // SystemCommandRunner.
  if (env.runner != nullptr) return std::shared_ptr<plugins::CommandRunner>(env.runner, [](plugins::CommandRunner*) {});
  return std::make_shared<plugins::SystemCommandRunner>();
}

CollectorSet WatchedProcessCollector(const CollectorEnv& env) {
  auto runner = RunnerOf(env);
  CollectorSet set;
  set.Collectors.push_back({"agent/funcs.PortMetrics", AlwaysList([] { return PortMetrics(); })});
  set.Collectors.push_back({"agent/funcs.ProcessMetricsSafe", AlwaysList([runner] { return ProcessMetricsSafe(*runner); })});
  // The collector and the sampler both capture the same runner, so their commands go through one
  // runner.
  set.Samplers.push_back({"commonproc", [runner](std::stop_token) { UpdateCommonProcessStat(*runner); },
                          IntervalPause(env, [](config::GlobalConfig& c) -> int& { return c.Transfer.Interval; }, 60, 2)});
  return set;
}

CollectorSet ProcessCountCollector(const CollectorEnv& env) {
  return {{{"agent/funcs.ProcessPercent", AlwaysList([paths = env.paths] { return ProcessPercent(paths); })}}, {}};
}

}  // namespace vexolt::funcs
