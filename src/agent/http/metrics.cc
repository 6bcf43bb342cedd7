/*
 * Serves /api/metrics in Prometheus text format. Each scrape collects the agent registry, drops
 * families with no series, adds process families read under the given host paths, sorts them by
 * name and gzips the body when the client allows it. HandlerMetrics keeps the scrape counters and
 * in-flight gauge in that same registry, so each scrape's figures show up in later scrapes.
 * RegisterPublishedGauges creates the host gauges ahead of time.
 */
#include "agent/http/metrics.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/text_serializer.h>

#include "agent/http/stats.h"
#include "agent/toolkits/sys/text.h"

namespace vexolt::http {
namespace {

// Always returns at least one piece: "a,,b" gives "a", "" and "b", and an empty input gives one
// empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && sys::IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && sys::IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Leaves *v untouched when parsing fails, so the caller's default stands.
bool ToDouble(std::string_view s, double* v) {
  auto r = sys::ParseFloat(s);
  if (!r.ok()) return false;
  *v = *r;
  return true;
}

// Reads a whole small file; nullopt when it cannot be read.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // A read error after opening also counts as unreadable.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// A family with one unlabelled series. The Counter type sets the counter value, and every other
// type sets the gauge value.
prometheus::MetricFamily OneValue(std::string name, std::string help, prometheus::MetricType type, double v) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  f.metric.push_back(std::move(m));
  return f;
}

// Whether an Accept-Encoding value admits gzip.
bool AcceptsGzip(std::string_view accept) {
  for (std::string_view part : Split(accept, ',')) {
    std::vector<std::string_view> params = Split(part, ';');
    if (!sys::EqualsIgnoreCase(Trim(params[0]), "gzip")) continue;
    for (size_t i = 1; i < params.size(); ++i) {
      std::string_view p = Trim(params[i]);
      double q = 1;
      if (p.starts_with("q=") && ToDouble(Trim(p.substr(2)), &q) && q <= 0) return false;
    }
    return true;
  }
  return false;
}

// The exposition handler's own metrics, kept in the agent's registry.
struct HandlerMetrics {
  explicit HandlerMetrics(prometheus::Registry& reg)
      : requests(prometheus::BuildCounter()
                     .Name("promhttp_metric_handler_requests_total")
                     .Help("Total number of scrapes by HTTP status code.")
                     .Register(reg)),
        in_flight(prometheus::BuildGauge()
                      .Name("promhttp_metric_handler_requests_in_flight")
                      .Help("Current number of scrapes being served.")
                      .Register(reg)
                      .Add({})),
        ok(requests.Add({{"code", "200"}})),
        failed(requests.Add({{"code", "500"}})),
        unavailable(requests.Add({{"code", "503"}})) {}

  prometheus::Family<prometheus::Counter>& requests;
  prometheus::Gauge& in_flight;
  prometheus::Counter& ok;
  prometheus::Counter& failed;
  prometheus::Counter& unavailable;
};

// Done's destructor runs on every exit, including an exception before done.ok is set. In-flight
// always drops back, and an unfinished scrape counts under code 500.
Response Serve(funcs::Registry& registry, const common::HostPaths& self, HandlerMetrics& hm, const Request& r) {
  hm.in_flight.Increment();
  struct Done {
    HandlerMetrics& hm;
    bool ok = false;
    ~Done() {
      hm.in_flight.Decrement();
      (ok ? hm.ok : hm.failed).Increment();
    }
  } done{hm};

  std::vector<prometheus::MetricFamily> families = registry.Prometheus().Collect();
  // Families without series (gauges registered but never set) are left out.
  std::erase_if(families, [](const prometheus::MetricFamily& f) { return f.metric.empty(); });
  for (auto& f : ProcessFamilies(self)) families.push_back(std::move(f));
  // Stable, so families with equal names keep their collection order.
  std::stable_sort(families.begin(), families.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });

  Response resp;
  resp.status = 200;
  resp.content_type = std::string(kMetricsType);
  resp.body = prometheus::TextSerializer().Serialize(families);
  if (AcceptsGzip(r.Header("accept-encoding"))) {
    // If compression fails, the plain body is sent without a Content-Encoding header.
    if (auto z = Gzip(resp.body)) {
      resp.body = std::move(*z);
      resp.headers.emplace_back("Content-Encoding", "gzip");
    }
  }
  done.ok = true;
  return resp;
}

}  // namespace

// Registers every published host gauge so each family exists before any collector writes to it.
void RegisterPublishedGauges(funcs::Registry& registry) {
  // Registering a family that exists already returns it, so the collectors' own
  // registrations (before or after this) meet the same families.
  static constexpr std::pair<std::string_view, const char*> kGauges[] = {
      {"cpu_usage", "node cpu usage"},
      {"cpu_iowait", "node cpu iowait"},
      {"cpu_irq", "node cpu irq"},
      {"cpu_softirq", "node cpu softirq"},
      {"cpu_idle", "node cpu idle"},
      {"cpu_user", "node cpu user"},
      {"cpu_nice", "node cpu nice"},
      {"cpu_system", "node cpu system"},
      {"cpu_steal", "node cpu steal"},
      {"cpu_guest", "node cpu guest"},
      {"disk_io_read_requests", "node disk read iops"},
      {"disk_io_write_requests", "node disk write iops"},
      {"disk_io_util", "node disk io util"},
      {"disk_df_free", "node disk df free"},
      {"disk_df_used", "node disk df used"},
      {"disk_df_free_percent", "node disk df free percent"},
      {"disk_df_used_percent", "node disk df used percent"},
      {"disk_inodes_free", "node disk inodes free"},
      {"disk_inodes_used", "node disk inodes used"},
      {"disk_inodes_free_percent", "node disk inodes free percent"},
      {"disk_inodes_used_percent", "node disk inodes used percent"},
      {"disk_io_read_bytes", "node disk io read bytes"},
      {"disk_io_Write_bytes", "node disk io write bytes"},
      {"net_in_bytes", "node net in bytes"},
      {"net_out_bytes", "node net out bytes"},
      {"net_in_percent", "node net in percent"},
      {"net_out_percent", "node net out percent"},
      {"loadavg1min", "node load avg 1 min"},
      {"loadavg5min", "node load avg 5 min"},
      {"loadavg15min", "node load avg 15 min"},
      {"plugin_current_latency", "node plugin current latency"},
      {"plugin_max_latency", "node plugin max latency"},
      {"plugin_fail_num", "node plugin fail number"},
  };
  for (const auto& [name, help] : kGauges) registry.AddHostGauge(name, help);
}

// Each family is added only when its source could be read and parsed; a missing or malformed file
// simply drops that family.
std::vector<prometheus::MetricFamily> ProcessFamilies(const common::HostPaths& self) {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  // RSS in the stat file is in pages and is multiplied by this to get bytes.
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));

  if (auto f = SelfStatFields(self)) {
    // utime 14, stime 15, threads 20, starttime 22, vsize 23, rss 24.
    auto field = [&](size_t n) -> std::optional<double> {
      auto v = StatField(*f, n);
      if (!v) return std::nullopt;
      return static_cast<double>(*v);
    };
    auto utime = field(14), stime = field(15);
    if (utime && stime) {
      // Ticks are turned into seconds: utime 150 plus stime 50 at 100 ticks per second gives 2.0.
      out.push_back(OneValue("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                             MetricType::Counter, (*utime + *stime) / TicksPerSecond()));
    }
    if (auto rss = field(24)) {
      out.push_back(OneValue("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                             *rss * page));
    }
    if (auto vsize = field(23)) {
      out.push_back(
          OneValue("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, *vsize));
    }
    if (auto threads = field(20)) {
      out.push_back(OneValue("process_threads", "Number of OS threads in the process.", MetricType::Gauge, *threads));
    }
    auto btime = BootTime(self);
    // The start time is the boot time plus the process start ticks converted to seconds.
    if (auto start = field(22); start && btime) {
      out.push_back(OneValue("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                             MetricType::Gauge, static_cast<double>(*btime) + *start / TicksPerSecond()));
    }
  }

  std::error_code ec;
  // Any error while opening or iterating the fd directory drops the family, so a partial count is
  // never reported.
  std::filesystem::directory_iterator it(self.Proc("self/fd"), ec);
  if (!ec) {
    double n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      ++n;
    }
    if (!ec) out.push_back(OneValue("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, n));
  }

  if (auto limits = ReadSmallFile(self.Proc("self/limits"))) {
    for (std::string_view line : Split(*limits, '\n')) {
      if (!line.starts_with("Max open files")) continue;
      // Skips the 14-character "Max open files" label; the first remaining field is the soft
      // limit.
      std::vector<std::string_view> w = sys::SplitFields(line.substr(14));
      double v = 0;
      if (!w.empty() && ToDouble(w[0], &v)) {
        out.push_back(
            OneValue("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, v));
      }
    }
  }
  return out;
}

// A window of 15+16 makes zlib write a gzip header and trailer. The output is sized by
// deflateBound, so one Z_FINISH pass must end the stream. Anything else gives nullopt.
std::optional<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(zs.total_out);
  return out;
}

void AddMetricsRoute(Router& router, MetricsDeps deps) {
  // The handler metrics are shared with the route's lambda, which keeps them alive. The registry
  // is captured by pointer, so it must outlive the router.
  auto hm = std::make_shared<HandlerMetrics>(deps.registry.Prometheus());
  funcs::Registry* registry = &deps.registry;
  router.Handle(
      "GET", "/api/metrics",
      [registry, self = deps.self_paths, hm](const Request& r) { return Serve(*registry, self, *hm, r); },
      Access::kAny, Exec::kBlocking);
}

}  // namespace vexolt::http
