/*
 * Keeps one shared ZooKeeper connection per connect string and hands it out, replacing one that
 * has lost its session. Callers are serialized by the busy_ flag, not by holding mu_. mu_ is held
 * only to claim the flag and to read or write conns_, so the slow initZkConn call runs unlocked
 * while other callers wait on cv_. reConnect retries GetZkInstance after each sleep of
 * kReconnectInterval.
 */
#include "utils/zookeeper/zk_table.h"

namespace vexolt::zookeeper {

ZkConnTable::ZkConnTable(common::Clock& clock) : clock_(clock) {}

ZkConnTable::~ZkConnTable() {
  std::map<std::string, std::shared_ptr<ZkConn>> conns;
  {
    std::lock_guard lk(mu_);
    // Moving the map out under mu_ lets every Close run without holding the lock.
    conns.swap(conns_);
  }
  for (auto& [cstr, conn] : conns) conn->Close();
}

absl::StatusOr<std::shared_ptr<ZkConn>> ZkConnTable::GetZkInstance(const std::string& connStr, std::stop_token st) {
  std::shared_ptr<ZkConn> existing;
  {
    std::unique_lock lk(mu_);
    // The wait returns false only when st is stopped before busy_ clears, and then this caller
    // never claims the table.
    if (!cv_.wait(lk, st, [&] { return !busy_; })) return ErrStopped();
    busy_ = true;
    auto it = conns_.find(connStr);
    if (it != conns_.end()) existing = it->second;
  }
  // Its destructor runs on every return below, including the early ones, so busy_ is cleared and
  // waiters wake.
  struct Release {
    ZkConnTable* t;
    ~Release() {
      {
        std::lock_guard lk(t->mu_);
        t->busy_ = false;
      }
      t->cv_.notify_all();
    }
  } release{this};

  if (existing != nullptr) {
    if (existing->HasSession()) return existing;
    existing->Close();
  }
  absl::StatusOr<std::shared_ptr<ZkConn>> conn = initZkConn(connStr, st);
  if (!conn.ok()) return conn.status();
  std::lock_guard lk(mu_);
  conns_[connStr] = *conn;
  return conn;
}

absl::StatusOr<std::shared_ptr<ZkConn>> ZkConnTable::reConnect(const std::string& connStr, std::stop_token st) {
  for (;;) {
    if (!clock_.SleepFor(kReconnectInterval, st)) return ErrStopped();
    absl::StatusOr<std::shared_ptr<ZkConn>> conn = GetZkInstance(connStr, st);
    // Any other error is retried after the next sleep.
    if (conn.ok() || IsStopped(conn.status())) return conn;
  }
}

}  // namespace vexolt::zookeeper
