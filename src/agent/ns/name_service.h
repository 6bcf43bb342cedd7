#pragma once
// The agent's name service: maps the short names "heartbeatns", "transferns" and
// "transfergray" to the upstream instances published under ZooKeeper paths. Owns the name
// container, the ZooKeeper connection table, the watcher tasks and the refresh task.
//
//   ns::NameService names;                       // one per agent
//   names.InitNameService(*config.Get());         // at start-up; waits at most 10 s
//   names.container().GetInstance("transferns");  // from any thread

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/config/config.h"
#include "common/clock.h"
#include "common/periodic_task.h"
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

  // Fetches every short name of table once with a watch on a thread of its own ("ns-start"),
  // then starts the refresh task that re-reads every name without a watch every 300
  // seconds. Returns when every fetch has ended (successfully or not), or after
  // kFirstConnectBound: with ZooKeeper unreachable the first session may take any time, so
  // start-up goes on without names (one WARN line) while the thread keeps connecting and
  // fills the names in once the session exists. Call once.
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
  static constexpr std::chrono::seconds kFirstConnectBound{10};

 private:
  // The body of the start thread: the first fetch, then the refresh task.
  void FirstFetch(const std::string& zk, const ShortNameTable& table, std::stop_source fetched);

  common::Clock& clock_;
  nameservice::NameContainer container_;
  zookeeper::ZkConnTable table_;
  nameservice::NameFetcher fetcher_;

  std::mutex mu_;
  std::jthread start_;                            // guarded by mu_
  std::unique_ptr<common::PeriodicTask> refresh_;  // guarded by mu_
  bool stopped_ = false;                           // guarded by mu_
  std::atomic<bool> late_{false};                  // start-up went on before the first fetch ended
  std::atomic<int64_t> refresh_rounds_{0};
};

}  // namespace vexolt::ns
