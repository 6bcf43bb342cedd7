#include "agent/ns/name_service.h"

namespace vexolt::ns {

ShortNameTable BuildShortNameTable(const config::GlobalConfig& cfg) {
  ShortNameTable table;
  table["heartbeatns"] = cfg.Heartbeat.Ns;
  table["transferns"] = cfg.Transfer.Ns;
  if (!cfg.Transfer.Gray.empty()) table["transfergray"] = cfg.Transfer.Gray;
  return table;
}

NameService::NameService(common::Clock& clock) : clock_(clock), table_(clock), fetcher_(container_, table_) {}

NameService::~NameService() { Stop(); }

void NameService::Start(const std::string& zk, const ShortNameTable& table) {
  fetcher_.InitNameService(zk, table);
  std::lock_guard lk(refresh_mu_);
  const std::stop_token st = fetcher_.stop_token();
  if (st.stop_requested() || refresh_.joinable()) return;
  refresh_ = std::jthread([this, zk, table, st] {
    while (clock_.SleepFor(kRefreshInterval, st)) {
      fetcher_.InitListNameService(zk, table);
      refresh_rounds_.fetch_add(1);
    }
  });
}

void NameService::InitNameService(const config::GlobalConfig& cfg) { Start(cfg.Zk, BuildShortNameTable(cfg)); }

void NameService::Stop() {
  fetcher_.Stop();
  std::jthread refresh;
  {
    std::lock_guard lk(refresh_mu_);
    refresh = std::move(refresh_);
  }
}

}  // namespace vexolt::ns
