/*
 * Stores each short name's list of full node paths and, separately, each path's node content, both
 * guarded by one shared_mutex. SetNameBatch replaces a list and overwrites its contents under the
 * exclusive lock, then calls the observers. The lookups hold the shared lock and resolve list
 * entries through the content map. GetName picks one entry at random, GetInstance logs its errors,
 * and GetNameBatch returns the whole list.
 */
#include "utils/nameservice/name_container.h"

#include <algorithm>
#include <mutex>

#include <absl/status/status.h>

#include "common/random.h"
#include "log/log.h"

namespace vexolt::nameservice {

namespace {

constexpr const char* kErrShortNameEmpty = "shortname to zk node empty";
constexpr const char* kErrShortNameLengthEmpty = "shortname length to zk node empty";

}  // namespace

void NameContainer::SetNameBatch(const std::string& shortName, const std::vector<std::string>& paths,
                                 const std::vector<NameNodeContent>& contents) {
  std::vector<std::string> list;
  // Pairs are taken up to the shorter input: 3 paths with 2 contents store 2 pairs, and an empty
  // side stores none.
  const size_t n = (paths.empty() || contents.empty()) ? 0 : std::min(paths.size(), contents.size());
  list.reserve(n);
  for (size_t i = 0; i < n; ++i) list.push_back(paths[i]);

  {
    std::unique_lock lock(mu_);
    for (size_t i = 0; i < n; ++i) map_nnc_[paths[i]] = contents[i];
    map_name_values_[shortName] = std::move(list);
  }
  std::lock_guard obs(observers_mu_);
  // Observers run in ascending id order, and calls coming from concurrent SetNameBatch calls are
  // serialised by observers_mu_.
  for (auto& [id, fn] : observers_) fn(shortName);
}

int NameContainer::AddObserver(std::function<void(std::string_view)> fn) const {
  std::lock_guard obs(observers_mu_);
  // Ids start at 1 and grow by one per call.
  const int id = ++last_observer_id_;
  observers_.emplace(id, std::move(fn));
  return id;
}

void NameContainer::RemoveObserver(int id) const {
  std::lock_guard obs(observers_mu_);
  // An unknown or already removed id does nothing.
  observers_.erase(id);
}

absl::StatusOr<Endpoint> NameContainer::GetName(std::string_view shortName) const {
  std::shared_lock lock(mu_);
  auto it = map_name_values_.find(shortName);
  if (it == map_name_values_.end()) return absl::NotFoundError(kErrShortNameEmpty);
  const std::vector<std::string>& list = it->second;
  if (list.empty()) return absl::NotFoundError(kErrShortNameLengthEmpty);

  const std::string& full = list[static_cast<size_t>(common::RandInt(static_cast<int64_t>(list.size())))];
  // An empty full name (a list entry "") is reported as its own error instead of being looked up.
  if (full.empty()) {
    log::ERRORF("[name_container]no full name for short name {}", shortName);
    return absl::NotFoundError("no full name");
  }
  auto nit = map_nnc_.find(full);
  if (nit == map_nnc_.end()) {
    log::ERRORF("[name_container]no name node content for full name {}", full);
    return absl::NotFoundError("no name node");
  }
  // The proto's port is narrowed to int for Endpoint.
  return Endpoint{nit->second.ip(), static_cast<int>(nit->second.port())};
}

std::optional<Endpoint> NameContainer::GetInstance(std::string_view shortName) const {
  absl::StatusOr<Endpoint> ep = GetName(shortName);
  if (!ep.ok()) {
    // Only the message is logged, so the line reads "[ERROR]" followed by, for example, "shortname
    // to zk node empty".
    log::ERROR(std::string(ep.status().message()));
    return std::nullopt;
  }
  return *std::move(ep);
}

absl::StatusOr<std::vector<NameNodeContent>> NameContainer::GetNameBatch(std::string_view shortName) const {
  std::shared_lock lock(mu_);
  auto it = map_name_values_.find(shortName);
  if (it == map_name_values_.end()) return absl::NotFoundError(kErrShortNameEmpty);
  if (it->second.empty()) return absl::NotFoundError(kErrShortNameLengthEmpty);

  std::vector<NameNodeContent> out;
  out.reserve(it->second.size());
  for (const std::string& full : it->second) {
    // An entry is appended for every path even when its content is missing, with an empty ip and
    // port 0, so positions match the list.
    NameNodeContent& c = out.emplace_back();
    auto nit = map_nnc_.find(full);
    if (nit == map_nnc_.end()) {
      c.set_ip("");
      c.set_port(0);
      continue;
    }
    c.set_ip(nit->second.ip());
    c.set_port(nit->second.port());
    // Only ip, port and reserved (when set) are copied into the fresh message.
    if (nit->second.has_reserved()) c.set_reserved(nit->second.reserved());
  }
  return out;
}

absl::StatusOr<std::vector<NameNodeContent>> NameContainer::GetAllInstance(std::string_view shortName) const {
  return GetNameBatch(shortName);
}

std::string NameContainer::DebugString() const {
  std::shared_lock lock(mu_);
  // Both maps print in key order, e.g. "MapNNC: map[/t/b:{...}] MapNameValues:
  // map[transfergray:[/t/b]]".
  std::string out = "MapNNC: map[";
  bool first = true;
  for (const auto& [path, content] : map_nnc_) {
    if (!first) out += ' ';
    first = false;
    out += path;
    out += ":{";
    out += content.ShortDebugString();
    out += '}';
  }
  out += "] MapNameValues: map[";
  first = true;
  for (const auto& [name, list] : map_name_values_) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ":[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ' ';
      out += list[i];
    }
    out += ']';
  }
  out += ']';
  return out;
}

}  // namespace vexolt::nameservice
