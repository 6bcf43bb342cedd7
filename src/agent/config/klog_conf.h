#pragma once
// The kernel-log keywords: what the kernel-log monitor looks for in the system log, as the
// hbs service hands them out. The list is replaced as a whole; readers hold on to the list
// they took, so none ever sees a partly installed one.

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vexolt {
class KernelLogConfResponse;
}

namespace vexolt::config {

// One keyword.
struct KlogConf {
  int64_t Id = 0;         // carried, not used
  std::string Name;       // RE2 expression searched in a kernel line's message; names a match
  std::string Content;    // carried, not used
  std::string ShortName;  // the point's tag is "type=" + ShortName
};

using KlogConfList = std::shared_ptr<const std::vector<KlogConf>>;

// One instance per agent, shared by the fetcher (writer), the follower and the collector
// (readers). Thread-safe.
class KlogConfCache {
 public:
  KlogConfCache();

  // Installs the keywords of a response in their order (ModifyTime is dropped) and returns
  // their number. A response without keywords is logged at ERROR and leaves the cache as it
  // was (returns 0). The first install of at least one keyword raises the ready flag.
  int UpdateKlogConfCache(const ::vexolt::KernelLogConfResponse& response);

  // The current list (never null; empty until keywords are installed).
  KlogConfList GetItems() const;

  // True once keywords have been installed; never lowered again.
  bool KlogConfInited() const { return inited_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex mu_;
  KlogConfList items_;  // guarded by mu_
  std::atomic<bool> inited_{false};
};

}  // namespace vexolt::config
