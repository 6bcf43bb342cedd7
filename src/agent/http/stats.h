#pragma once
// The self-statistics document of "/api/stats": eight groups of counters, pool states and
// the agent's own process figures, keys in ascending byte order at every level.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/host_paths.h"

namespace vexolt::grpc {
struct TransferCounters;
class GrpcCache;
}  // namespace vexolt::grpc
namespace vexolt::cron {
struct CollectCounters;
}
namespace vexolt::plugins {
class PluginStats;
}

namespace vexolt::http {

struct PushCounters;

// The suffix every statistic name carries.
inline constexpr std::string_view kStatSuffix = "{module=agent,type=gauge,interface=Update,protocol=grpc}";

// Where the document's values come from; every referenced object outlives the statistics.
// The pools may be null (an agent part that does not exist shows empty objects).
struct StatsSources {
  const grpc::TransferCounters& transfer;
  const cron::CollectCounters& collect;
  const plugins::PluginStats& plugins;
  const PushCounters& push;
  const grpc::GrpcCache* transfer_pool = nullptr;
  const grpc::GrpcCache* hbs_pool = nullptr;
  common::HostPaths self_paths;  // the agent's own /proc ("self/..." and "stat" under it)
  common::Clock& clock;
};

// Readers of the agent's own /proc, shared with the process metrics of "/api/metrics".
//
// Fields of self/stat after the command name: [0] is the state (field 3); nullopt when the
// file cannot be read or is cut short.
std::optional<std::vector<std::string>> SelfStatFields(const common::HostPaths& self_paths);
// Field n (1-based, as proc(5) numbers them) of those fields.
std::optional<uint64_t> StatField(const std::vector<std::string>& fields, size_t n);
// Clock ticks per second of the stat times.
double TicksPerSecond();
// Boot time of the host, Unix seconds ("btime" of /proc/stat).
std::optional<uint64_t> BootTime(const common::HostPaths& self_paths);

// Figures of the agent's own process, read from self_paths. Each fails when its files
// cannot be read or make no sense.
//
// CPU use since the process started, percent, rounded to two decimals: 100 x (user +
// system seconds) / (seconds since the start); 0 when no time has passed.
std::optional<double> GetCPUPercent(const common::HostPaths& self_paths, common::Clock& clock);
// Resident memory in MiB (bytes shifted right by 20).
std::optional<int32_t> GetMemUsage(const common::HostPaths& self_paths);
// Threads of the process; 0 when unreadable.
int64_t GetGoroutines(const common::HostPaths& self_paths);
// Start time of the process, milliseconds since the epoch.
std::optional<int64_t> GetCreateTime(const common::HostPaths& self_paths);
// Unix seconds as RFC 3339 text in the local zone ("Z" when the offset is zero).
std::string LocalRfc3339(int64_t unix_seconds);

class SelfStats {
 public:
  explicit SelfStats(StatsSources sources) : src_(std::move(sources)) {}

  // Builds a new document under the statistics lock, keeps it as the latest and returns it.
  // The returned snapshot is never changed afterwards, so the caller serialises it without
  // the lock. Any thread.
  std::shared_ptr<const nlohmann::json> setStatsuntime();

 private:
  StatsSources src_;
  std::mutex mu_;  // the statistics lock
  std::shared_ptr<const nlohmann::json> latest_;
};

}  // namespace vexolt::http
