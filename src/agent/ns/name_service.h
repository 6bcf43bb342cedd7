#pragma once
// The agent's name service: maps the short names "heartbeatns", "transferns" and
// "transfergray" to the upstream instances published under ZooKeeper paths. Owns the name
// container, the ZooKeeper connection table, the watcher tasks and the refresh task.
//
//   ns::NameService names;                       // one per agent
//   names.InitNameService(*config.Get());         // at start-up; blocks for the first session
//   names.container().GetInstance("transferns");  // from any thread

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "agent/config/config.h"
#include "common/clock.h"
#include "utils/nameservice/name_container.h"
#include "utils/nameservice/name_fetcher.h"
#include "utils/zookeeper/zk_table.h"

namespace vexolt::ns {

using nameservice::ShortNameTable;

// "heartbeatns" <- heartbeat.ns, "transferns" <- transfer.ns, and "transfergray" <-
// transfer.gray only when that is not empty.
ShortNameTable BuildShortNameTable(const config::GlobalConfig& cfg);

class NameService {
 public:
  explicit NameService(common::Clock& clock = common::SystemClock());
  // Stops every task.
  ~NameService();
  NameService(const NameService&) = delete;
  NameService& operator=(const NameService&) = delete;

  // Fetches every short name of table once with a watch (returning when each fetch has
  // ended, successfully or not; this waits for the first ZooKeeper session), then starts
  // the refresh task that re-reads every name without a watch every 300 seconds.
  void Start(const std::string& zk, const ShortNameTable& table);
  // Start-up's call: the short-name table from cfg, then Start(cfg.Zk, table).
  void InitNameService(const config::GlobalConfig& cfg);
  // Ends every wait and joins every task; Start() in progress returns promptly.
  void Stop();

  nameservice::NameContainer& container() { return container_; }
  const nameservice::NameContainer& container() const { return container_; }
  // For tests: whether a watcher task follows the short name.
  bool IsWatchingForTest(const std::string& shortName) { return fetcher_.IsWatching(shortName); }
  // For tests: watches found dropped by the watcher tasks.
  int64_t DroppedWatchesForTest() const { return fetcher_.DroppedWatches(); }
  // For tests: refresh rounds completed.
  int64_t RefreshRoundsForTest() const { return refresh_rounds_.load(); }

  static constexpr std::chrono::seconds kRefreshInterval{300};

 private:
  common::Clock& clock_;
  nameservice::NameContainer container_;
  zookeeper::ZkConnTable table_;
  nameservice::NameFetcher fetcher_;

  std::mutex refresh_mu_;
  std::jthread refresh_;
  std::atomic<int64_t> refresh_rounds_{0};
};

}  // namespace vexolt::ns
