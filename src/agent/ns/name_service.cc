/*
 * Builds the short-name table from the configuration and runs the name service's life cycle. Start
 * launches a thread that does the first watched fetch and then requests a stop_source on which the
 * caller waits for at most kFirstConnectBound; that thread then creates the periodic refresh task.
 * Stop first stops the fetcher so every fetch wait ends, then under mu_ marks the service stopped
 * and takes out the thread and the task, ending both outside the lock.
 */
#include "agent/ns/name_service.h"

#include <pthread.h>

#include <utility>

#include "log/log.h"

namespace vexolt::ns {

ShortNameTable BuildShortNameTable(const config::GlobalConfig& cfg) {
  ShortNameTable table;
  table["heartbeatns"] = cfg.Heartbeat.Ns;
  table["transferns"] = cfg.Transfer.Ns;
  if (!cfg.Transfer.Gray.empty()) table["transfergray"] = cfg.Transfer.Gray;
  return table;
}

// fetcher_ is built from container_ and table_, which are declared before it and so already exist.
NameService::NameService(common::Clock& clock) : clock_(clock), table_(clock), fetcher_(container_, table_) {}

NameService::~NameService() { Stop(); }

void NameService::Start(const std::string& zk, const ShortNameTable& table) {
  std::stop_source fetched;  // requested when the first fetch has ended
  {
    std::lock_guard lk(mu_);
    // A second Start, or a Start after Stop, does nothing.
    if (stopped_ || start_.joinable()) return;
    // zk and table are copied into the thread, which may still be running after Start has
    // returned.
    start_ = std::jthread([this, zk, table, fetched] {
      pthread_setname_np(pthread_self(), "ns-start");
      FirstFetch(zk, table, fetched);
    });
  }
  // SleepFor ends early (false) once the fetch has ended.
  if (clock_.SleepFor(kFirstConnectBound, fetched.get_token())) {
    late_.store(true);
    log::WARNF(
        "[nameservice][InitNameService] no ZooKeeper session with {} within {}s; going on without names, "
        "connecting in the background",
        zk, kFirstConnectBound.count());
  }
}

void NameService::FirstFetch(const std::string& zk, const ShortNameTable& table, std::stop_source fetched) {
  fetcher_.InitNameService(zk, table);
  // Ends Start's wait whether the fetch succeeded or not.
  fetched.request_stop();
  const std::stop_token st = fetcher_.stop_token();
  // A stopped fetcher means Stop is under way; no refresh task is made then.
  if (st.stop_requested()) return;
  if (late_.load()) log::INFOF("[nameservice][InitNameService] names fetched from {} after start-up", zk);
  std::lock_guard lk(mu_);
  // Checked again under mu_: Stop may already have taken refresh_, and a task made now would never
  // be stopped.
  if (stopped_) return;
  // first_delay equals the period, so the first refresh runs 300 s after the first fetch, not at
  // once.
  refresh_ = std::make_unique<common::PeriodicTask>(
      clock_, common::PeriodicTask::Options{.name = "ns-refresh", .period = kRefreshInterval, .first_delay = kRefreshInterval},
      [this, zk, table](std::stop_token) {
        fetcher_.InitListNameService(zk, table);
        refresh_rounds_.fetch_add(1);
        return true;
      });
  refresh_->Start();
}

void NameService::InitNameService(const config::GlobalConfig& cfg) { Start(cfg.Zk, BuildShortNameTable(cfg)); }

void NameService::Stop() {
  fetcher_.Stop();  // ends every wait of a fetch, also the first one
  std::jthread start;
  std::unique_ptr<common::PeriodicTask> refresh;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    start = std::move(start_);
    refresh = std::move(refresh_);
  }
  // Joined outside mu_: FirstFetch takes mu_ before it ends, so joining with the lock held could
  // deadlock.
  if (start.joinable()) start.join();
  if (refresh) refresh->Stop();
}

}  // namespace vexolt::ns
