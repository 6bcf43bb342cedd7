#pragma once
// The table of cached ZooKeeper connections, one per connect string. One table exists per
// agent (owned by the name service); tests build fresh ones.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include <absl/status/statusor.h>

#include "common/clock.h"
#include "utils/zookeeper/zk_conn.h"

namespace vexolt::zookeeper {

class ZkConnTable {
 public:
  explicit ZkConnTable(common::Clock& clock);
  // Closes every connection.
  ~ZkConnTable();
  ZkConnTable(const ZkConnTable&) = delete;
  ZkConnTable& operator=(const ZkConnTable&) = delete;

  // The cached connection for connStr when it has its session; otherwise the old one is
  // closed and a new one made (waiting for its session without a time limit). The table
  // stays locked for the whole operation, so every other caller waits until the connect
  // ends. Errors of initZkConn are returned and leave the entry as it was; ErrStopped
  // when st is stopped while waiting.
  absl::StatusOr<std::shared_ptr<ZkConn>> GetZkInstance(const std::string& connStr, std::stop_token st = {});

  // Every 2 seconds (on the clock) calls GetZkInstance until it succeeds; ErrStopped on stop.
  absl::StatusOr<std::shared_ptr<ZkConn>> reConnect(const std::string& connStr, std::stop_token st);

  static constexpr std::chrono::seconds kReconnectInterval{2};

 private:
  common::Clock& clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool busy_ = false;  // a caller owns the table (may be connecting)
  std::map<std::string, std::shared_ptr<ZkConn>> conns_;
};

}  // namespace vexolt::zookeeper
