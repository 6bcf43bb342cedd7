#pragma once
// Fetching short names from ZooKeeper into the name container: with a watch (FetchZkName,
// which keeps one watcher task per short name re-arming the watch after every change) and
// without (FetchZkListName, for the periodic refresh).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <absl/status/status.h>
#include <absl/status/statusor.h>

#include "utils/nameservice/name_container.h"
#include "utils/nameservice/name_node.h"
#include "utils/zookeeper/zk_table.h"

namespace vexolt::nameservice {

// Short name -> ZooKeeper path whose children are the instances.
using ShortNameTable = std::map<std::string, std::string>;

// Thread-safe. Owns its watcher tasks; Stop() (or the destructor) ends every wait of every
// fetch and joins the tasks.
class NameFetcher {
 public:
  NameFetcher(NameContainer& container, zookeeper::ZkConnTable& table);
  ~NameFetcher();
  NameFetcher(const NameFetcher&) = delete;
  NameFetcher& operator=(const NameFetcher&) = delete;

  // Reads the children of path with a watch and stores them as shortName's list, then makes
  // sure a watcher task follows the watch. Waits for the ZooKeeper session (and reconnects)
  // as long as it takes, or until Stop().
  absl::Status FetchZkName(const std::string& zk, const std::string& shortName, const std::string& path);
  // Reads the children of path without a watch and stores them; no waiting for a session
  // beyond the connect itself.
  absl::Status FetchZkListName(const std::string& zk, const std::string& shortName, const std::string& path);

  // FetchZkName / FetchZkListName for every entry, logging each failure.
  void InitNameService(const std::string& zk, const ShortNameTable& table);
  void InitListNameService(const std::string& zk, const ShortNameTable& table);

  void Stop();
  std::stop_token stop_token() const { return stop_.get_token(); }

  // True while a watcher task follows shortName.
  bool IsWatching(const std::string& shortName);
  // Watch events that found the watch dropped (the watcher task then reconnects first).
  int64_t DroppedWatches() const { return dropped_watches_.load(); }

 private:
  struct Watcher {
    std::jthread thread;
    std::atomic<bool> done{false};
  };

  // Steps of FetchZkName up to the store; returns the armed watch's event stream.
  absl::StatusOr<std::shared_ptr<zookeeper::EventStream>> fetchWatched(const std::string& zk,
                                                                       const std::string& shortName,
                                                                       const std::string& path);
  void startWatcher(const std::string& zk, const std::string& shortName, const std::string& path,
                    std::shared_ptr<zookeeper::EventStream> events);
  void watchLoop(const std::string& zk, const std::string& shortName, const std::string& path,
                 std::shared_ptr<zookeeper::EventStream> events);

  NameContainer& container_;
  zookeeper::ZkConnTable& table_;
  std::stop_source stop_;

  std::atomic<int64_t> dropped_watches_{0};

  std::mutex watchers_mu_;
  std::map<std::string, std::unique_ptr<Watcher>> watchers_;
};

}  // namespace vexolt::nameservice
