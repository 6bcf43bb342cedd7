/*
 * Builds each new keyword list privately from the response, then swaps the shared pointer under
 * the exclusive lock, so GetItems callers still holding the old list keep it intact.
 */
#include "agent/config/klog_conf.h"

#include <mutex>
#include <utility>

#include "log/log.h"
#include "transfer.pb.h"

namespace vexolt::config {

KlogConfCache::KlogConfCache() : items_(std::make_shared<const std::vector<KlogConf>>()) {}

int KlogConfCache::UpdateKlogConfCache(const ::vexolt::KernelLogConfResponse& response) {
  if (response.klogconfs_size() == 0) {
    log::ERRORF("[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: {}", response.sessionid());
    return 0;
  }
  auto items = std::make_shared<std::vector<KlogConf>>();
  items->reserve(static_cast<size_t>(response.klogconfs_size()));
  for (const auto& c : response.klogconfs()) {
    items->push_back(KlogConf{c.id(), c.name(), c.content(), c.shortname()});
  }
  const int n = static_cast<int>(items->size());
  {
    std::unique_lock lk(mu_);
    items_ = std::move(items);
  }
  // Stored with release ordering after the swap, so a caller whose acquire load sees true also
  // sees the installed list.
  inited_.store(true, std::memory_order_release);
  return n;
}

KlogConfList KlogConfCache::GetItems() const {
  std::shared_lock lk(mu_);
  return items_;
}

}  // namespace vexolt::config
