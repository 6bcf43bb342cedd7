#pragma once
// The name container: short names ("transferns", "heartbeatns", "transfergray") mapped to
// the instances published as child nodes under ZooKeeper paths.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/status/statusor.h>

#include "namenode.pb.h"

namespace vexolt::nameservice {

using NameNodeContent = ::vexolt::nameservice::NameNodeContent;

struct Endpoint {
  std::string ip;
  int port = 0;
};

// Thread-safe: lookups hold the shared lock, SetNameBatch the exclusive one.
class NameContainer {
 public:
  // One instance of the short name chosen at random; nullopt after logging the reason.
  std::optional<Endpoint> GetInstance(std::string_view shortName) const;
  // All instances in list order, or "shortname to zk node empty" /
  // "shortname length to zk node empty".
  absl::StatusOr<std::vector<NameNodeContent>> GetAllInstance(std::string_view shortName) const;
  // The same list (the container's own name for it).
  absl::StatusOr<std::vector<NameNodeContent>> GetNameBatch(std::string_view shortName) const;
  // Replaces the short name's list with the given pairs (both lists of equal length; when
  // either is empty the list becomes empty). Contents are stored by full node path and are
  // overwritten, never removed. Takes the exclusive lock for the replacement only.
  void SetNameBatch(const std::string& shortName, const std::vector<std::string>& paths,
                    const std::vector<NameNodeContent>& contents);
  // The random choice behind GetInstance, with its errors.
  absl::StatusOr<Endpoint> GetName(std::string_view shortName) const;
  // Text dump of both maps for the debug log lines.
  std::string DebugString() const;

  // Calls fn(shortName) after every SetNameBatch, on the thread that called it, outside the
  // container's lock (so fn may read the container). fn must be quick and must not call
  // SetNameBatch, AddObserver or RemoveObserver. Returns the id for RemoveObserver, which
  // waits for a call of fn in progress.
  int AddObserver(std::function<void(std::string_view)> fn) const;
  void RemoveObserver(int id) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, NameNodeContent, std::less<>> map_nnc_;
  std::map<std::string, std::vector<std::string>, std::less<>> map_name_values_;

  // Observers are not part of the container's content, so a reader may subscribe.
  mutable std::mutex observers_mu_;
  mutable int last_observer_id_ = 0;
  mutable std::map<int, std::function<void(std::string_view)>> observers_;
};

}  // namespace vexolt::nameservice
