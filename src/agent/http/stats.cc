/*
 * Builds the agent's self-statistics JSON document from shared transfer, collect, push and plugin
 * counters, gRPC connection pools and the process's own /proc files. Small helpers split text into
 * words, parse whole unsigned numbers and read "Key: value" lines; the exported functions derive
 * start time, CPU percent, resident memory and thread count from /proc/self/stat,
 * /proc/self/status and /proc/stat. setStatsuntime snapshots everything under mu_ into a fresh
 * document, stores it as latest_ and returns it, so earlier holders keep their own unchanged copy.
 */
#include "agent/http/stats.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

#include <absl/strings/str_cat.h>
#include <fmt/format.h>

#include "agent/cron/collect.h"
#include "agent/grpc/counters.h"
#include "agent/grpc/grpc_cache.h"
#include "agent/http/push.h"
#include "agent/plugins/plugin_stats.h"
#include "common/file.h"

namespace vexolt::http {
namespace {

// Words of text separated by any of seps.
std::vector<std::string_view> Words(std::string_view text, std::string_view seps) {
  // Runs of separators produce no empty words: "a  b" split on " " gives "a" and "b".
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = text.find_first_not_of(seps, i);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(seps, start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    i = end;
  }
  return out;
}

bool ParseU64(std::string_view s, uint64_t* v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  // The whole text must be digits that fit in 64 bits: "12kB" and an overflowing value both fail,
  // as does empty input.
  return ec == std::errc() && p == s.data() + s.size();
}

// The value of "Key:" in a "Key: value ..." file.
std::optional<uint64_t> KeyedValue(const std::string& path, std::string_view key) {
  auto text = file::ToString(path);
  if (!text.ok()) return std::nullopt;
  // Only the first line starting with key counts; if its value does not parse, the result is
  // nullopt without looking further.
  for (std::string_view line : Words(*text, "\n")) {
    if (!line.starts_with(key)) continue;
    // Spaces, tabs and colons are separators, so "VmRSS:   1234 kB" after the key yields "1234"
    // first.
    std::vector<std::string_view> parts = Words(line.substr(key.size()), " \t:");
    uint64_t v = 0;
    if (!parts.empty() && ParseU64(parts[0], &v)) return v;
    return std::nullopt;
  }
  return std::nullopt;
}

// The stat key is "vexolt." + name + kStatSuffix.
std::string Key(std::string_view name) {
  std::string k = "vexolt.";
  k += name;
  k += kStatSuffix;
  return k;
}

int64_t Load(const std::atomic<int64_t>& v) { return v.load(std::memory_order_relaxed); }

// A null pool gives an empty JSON object instead of omitting the field.
nlohmann::json ConnNums(const grpc::GrpcCache* pool) {
  nlohmann::json j = nlohmann::json::object();
  if (pool) {
    for (const auto& [addr, n] : pool->GetConnNums()) j[addr] = n;
  }
  return j;
}

nlohmann::json ConnInfo(const grpc::GrpcCache* pool) {
  nlohmann::json j = nlohmann::json::object();
  if (pool) {
    for (const auto& [addr, times] : pool->GetConnInfo()) j[addr] = times;
  }
  return j;
}

nlohmann::json MapJson(const plugins::PluginStats::Map& m) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

}  // namespace

double TicksPerSecond() {
  // Queried once; a non-positive sysconf result falls back to 100 ticks per second.
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return ticks > 0 ? ticks : 100;
}

std::optional<std::vector<std::string>> SelfStatFields(const common::HostPaths& p) {
  auto text = file::ToString(p.Proc("self/stat"));
  if (!text.ok()) return std::nullopt;
  // Splitting starts after the last ')', since the command name in parentheses may itself contain
  // spaces or ')'; the first word after it is field 3.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  for (std::string_view w : Words(std::string_view(*text).substr(close + 1), " \n")) fields.emplace_back(w);
  // At least 20 words, so field 22 (index 19) always exists when fields are returned.
  if (fields.size() < 20) return std::nullopt;
  return fields;
}

std::optional<uint64_t> StatField(const std::vector<std::string>& f, size_t n) {
  uint64_t v = 0;
  // n is the one-based field number: field 22 reads index 19, and fields 1 and 2 (n < 3) are
  // rejected.
  if (n < 3 || n - 3 >= f.size() || !ParseU64(f[n - 3], &v)) return std::nullopt;
  return v;
}

std::optional<uint64_t> BootTime(const common::HostPaths& self_paths) {
  return KeyedValue(self_paths.Proc("stat"), "btime ");
}

std::optional<int64_t> GetCreateTime(const common::HostPaths& self_paths) {
  auto fields = SelfStatFields(self_paths);
  if (!fields) return std::nullopt;
  auto start_ticks = StatField(*fields, 22);
  auto btime = BootTime(self_paths);
  if (!start_ticks || !btime) return std::nullopt;
  // Milliseconds since the epoch: with btime 1000 s and a start of 500 ticks at 100 ticks per
  // second, 1000 * 1000 + 500 * 1000 / 100 = 1005000.
  return static_cast<int64_t>(*btime) * 1000 +
         static_cast<int64_t>(static_cast<double>(*start_ticks) * 1000 / TicksPerSecond());
}

std::optional<double> GetCPUPercent(const common::HostPaths& self_paths, common::Clock& clock) {
  auto fields = SelfStatFields(self_paths);
  if (!fields) return std::nullopt;
  auto utime = StatField(*fields, 14);
  auto stime = StatField(*fields, 15);
  auto created = GetCreateTime(self_paths);
  if (!utime || !stime || !created) return std::nullopt;
  // User plus system ticks as seconds of CPU used since the process started.
  const double busy = static_cast<double>(*utime + *stime) / TicksPerSecond();
  const double now_ms =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count());
  const double elapsed = (now_ms - static_cast<double>(*created)) / 1000;
  // A lifetime average: 300 ticks at 100 per second is 3 s over 60 s elapsed, giving 5; a
  // non-positive elapsed time gives 0.
  const double percent = elapsed > 0 ? 100 * busy / elapsed : 0;
  // Written with two decimals and read back.
  return std::strtod(fmt::format("{:.2f}", percent).c_str(), nullptr);
}

std::optional<int32_t> GetMemUsage(const common::HostPaths& self_paths) {
  auto kib = KeyedValue(self_paths.Proc("self/status"), "VmRSS:");
  if (!kib) return std::nullopt;
  // VmRSS is in KiB; shifting to bytes then down by 20 gives whole MiB (204800 KiB gives 200),
  // capped at INT32_MAX.
  return static_cast<int32_t>(std::min<uint64_t>((*kib << 10) >> 20, INT32_MAX));
}

int64_t GetGoroutines(const common::HostPaths& self_paths) {
  // Reads the Threads: count from /proc/self/status; 0 when the file or value cannot be read.
  auto n = KeyedValue(self_paths.Proc("self/status"), "Threads:");
  return n ? static_cast<int64_t>(*n) : 0;
}

std::string LocalRfc3339(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff is seconds east of UTC; zero offset is written as "Z".
  const long off = tm.tm_gmtoff;
  if (off == 0) return absl::StrCat(buf, "Z");
  const long a = std::labs(off) / 60;
  // For an offset of -19800 s, 19800 / 60 = 330 minutes, written as "-05:30".
  return fmt::format("{}{}{:02}:{:02}", buf, off < 0 ? '-' : '+', a / 60, a % 60);
}

std::shared_ptr<const nlohmann::json> SelfStats::setStatsuntime() {
  // Held for the whole build, so concurrent calls produce and store one snapshot at a time.
  std::lock_guard lk(mu_);
  const grpc::TransferCounters& t = src_.transfer;
  const cron::CollectCounters& c = src_.collect;
  auto doc = std::make_shared<nlohmann::json>(nlohmann::json::object());
  nlohmann::json& d = *doc;

  nlohmann::json& tc = d["transferconninfo"] = nlohmann::json::object();
  tc[Key("create.grpc.transfer.connections")] = Load(t.TransferCreateGrpcConnections);
  tc[Key("current.grpc.transfer.connections.num")] = ConnNums(src_.transfer_pool);
  tc[Key("current.grpc.transfer.connections.time")] = ConnInfo(src_.transfer_pool);

  nlohmann::json& hc = d["hbsconninfo"] = nlohmann::json::object();
  hc[Key("create.grpc.hbs.connections")] = Load(t.HbsCreateGrpcConnections);
  hc[Key("current.grpc.hbs.connections.num")] = ConnNums(src_.hbs_pool);
  hc[Key("current.grpc.hbs.connections.time")] = ConnInfo(src_.hbs_pool);

  nlohmann::json& bi = d["buildin"] = nlohmann::json::object();
  bi[Key("collect.build.in.data")] = Load(c.BuiltInProcesNum);
  bi[Key("collect.build.current.latency")] = Load(c.BuiltInCurrentLatency);
  bi[Key("collect.build.max.latency")] = Load(c.BuiltInMaxLatency);

  nlohmann::json& pl = d["plugin"] = nlohmann::json::object();
  pl[Key("collect.plugin.current.latency")] = MapJson(src_.plugins.GetCurrentLatencyMap());
  pl[Key("collect.plugin.max.latency")] = MapJson(src_.plugins.GetMaxLantencyMap());
  pl[Key("collect.plugin.failed.num")] = MapJson(src_.plugins.GetFailedNumMap());

  nlohmann::json& da = d["data"] = nlohmann::json::object();
  const int64_t built = Load(c.BuiltInProcesNum);
  const int64_t plugin = Load(src_.plugins.PluginProcesNum);
  const int64_t success = Load(t.TransferSuccessNum);
  da[Key("collect.total.data")] = built + plugin;
  da[Key("collect.success.data")] = success;
  // The absolute difference between collected (built-in plus plugin) and transferred counts, as a
  // double, so it is never negative even when transfers outnumber collections.
  da[Key("collect.failed.data")] = std::fabs(static_cast<double>(built + plugin - success));
  da[Key("collect.plugin.data")] = plugin;
  da[Key("retry.request")] = Load(t.TransferRetryNum);
  da[Key("gray.retry.request")] = Load(t.TransferGrayRetryNum);

  nlohmann::json& tp = d["thirdpart"] = nlohmann::json::object();
  tp[Key("thirdpart.success.data")] = Load(t.ThirdPartSuccessNum);
  tp[Key("thirdpart.failed.req")] = Load(src_.push.ThirdPartFailedNum);
  tp[Key("thirdpart.invalid.points")] = Load(t.ThirdPartInvalidPoints);
  tp[Key("thirdpart.transfer.current.latency")] = Load(t.ThirdPartCurrentLatency);
  tp[Key("thirdpart.transfer.max.latency")] = Load(t.ThirdPartMaxLatency);
  tp[Key("thirdpart.gray.success.data")] = Load(t.ThirdPartGraySuccessNum);
  tp[Key("thirdpart.gray.transfer.current.latency")] = Load(t.ThirdPartGrayCurrentLatency);
  tp[Key("thirdpart.gray.transfer.max.latency")] = Load(t.ThirdPartGrayMaxLatency);
  tp[Key("thirdpart.gray.failed.req")] = Load(src_.push.ThirdPartGrayFailedNum);
  tp[Key("thirdpart.gray.invalid.points")] = Load(t.ThirdPartGrayInvalidPoints);

  nlohmann::json& tr = d["transfer"] = nlohmann::json::object();
  tr[Key("collect.transfer.current.latency")] = Load(t.TransferCurrentLatency);
  tr[Key("collect.transfer.max.latency")] = Load(t.TransferMaxLatency);

  nlohmann::json& pr = d["proc"] = nlohmann::json::object();
  pr[Key("collect.LastUploadTime")] = Load(c.LastUploadTime);
  // Memory, CPU and start time are left out when their /proc files cannot be read, while the
  // thread count is written as 0.
  if (auto mem = GetMemUsage(src_.self_paths)) pr[Key("collect.memUsage(m)")] = *mem;
  if (auto cpu = GetCPUPercent(src_.self_paths, src_.clock)) pr[Key("collect.cpuPercent")] = *cpu;
  pr[Key("collect.goroutines")] = GetGoroutines(src_.self_paths);
  if (auto created = GetCreateTime(src_.self_paths)) {
    // The creation time is in milliseconds; dividing by 1000 gives the seconds that LocalRfc3339
    // formats in local time.
    pr[Key("collect.startTime")] = LocalRfc3339(*created / 1000);
  }

  // Replacing latest_ does not change a document already returned to another caller.
  latest_ = std::move(doc);
  return latest_;
}

}  // namespace vexolt::http
