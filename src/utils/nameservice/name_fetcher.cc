/*
 * Loads short names from ZooKeeper into a NameContainer. fetchWatched gets a connection from the
 * ZkConnTable, reads the children of a path with a watch, reads and parses each child, stores the
 * pairs and returns the watch's event stream. FetchZkName hands that stream to startWatcher, which
 * keeps at most one live watchLoop thread per short name, refetching and re-arming after each
 * event. FetchZkListName does the same read once without a watch. All waits use the token of
 * stop_, which Stop requests before joining the watcher threads.
 */
#include "utils/nameservice/name_fetcher.h"

#include <utility>
#include <vector>

#include "log/log.h"

namespace vexolt::nameservice {

using zookeeper::ErrorText;
using zookeeper::IsStopped;

// Both references are kept, so the container and the table must outlive the fetcher and its
// watcher threads.
NameFetcher::NameFetcher(NameContainer& container, zookeeper::ZkConnTable& table)
    : container_(container), table_(table) {}

NameFetcher::~NameFetcher() { Stop(); }

void NameFetcher::Stop() {
  // Requesting stop first ends the waits the watcher threads are blocked in, so the joins below
  // can finish.
  stop_.request_stop();
  std::map<std::string, std::unique_ptr<Watcher>> watchers;
  {
    std::lock_guard lk(watchers_mu_);
    // The map is taken out under the lock and joined after it is released; startWatcher checks for
    // stop under the same lock, so no watcher is added once the swap is done.
    watchers.swap(watchers_);
  }
  watchers.clear();  // joins
}

bool NameFetcher::IsWatching(const std::string& shortName) {
  std::lock_guard lk(watchers_mu_);
  auto it = watchers_.find(shortName);
  // A finished task stays in the map until it is replaced or Stop runs, so done must be checked.
  return it != watchers_.end() && !it->second->done.load();
}

absl::StatusOr<std::shared_ptr<zookeeper::EventStream>> NameFetcher::fetchWatched(const std::string& zk,
                                                                                 const std::string& shortName,
                                                                                 const std::string& path) {
  const std::stop_token st = stop_.get_token();
  absl::StatusOr<std::shared_ptr<zookeeper::ZkConn>> conn = table_.GetZkInstance(zk, st);
  if (!conn.ok()) {
    // A stop returns at once without logging; of the other errors only a connect error gets one
    // reConnect.
    if (IsStopped(conn.status())) return conn.status();
    log::ERRORF("get zk instance fail:{}", ErrorText(conn.status()));
    if (!zookeeper::IsErrConnect(conn.status())) return conn.status();
    conn = table_.reConnect(zk, st);
    if (!conn.ok()) return conn.status();
  }

  absl::StatusOr<zookeeper::ChildrenWatch> watch = (*conn)->GetChildrenWatcher(path, st);
  if (!watch.ok()) {
    if (IsStopped(watch.status())) return watch.status();
    log::ERRORF("get children {} instance fail:{}", path, ErrorText(watch.status()));
    // Only a closed connection is retried, with one reconnect and one more watch request; a second
    // failure is returned.
    if (!zookeeper::IsErrConnectionClosed(watch.status())) return watch.status();
    conn = table_.reConnect(zk, st);
    if (!conn.ok()) return conn.status();
    watch = (*conn)->GetChildrenWatcher(path, st);
    if (!watch.ok()) return watch.status();
  }

  std::vector<std::string> paths;
  std::vector<NameNodeContent> contents;
  bool lost = false;  // a child could not be read because the connection went away
  for (const std::string& child : watch->children) {
    const std::string full = path + "/" + child;
    absl::StatusOr<std::string> data = (*conn)->GetNode(full, st);
    if (!data.ok()) {
      if (IsStopped(data.status())) return data.status();
      log::ERRORF("get child data fail:{}", ErrorText(data.status()));
      // Unreadable children are skipped; a closed connection marks the list as incomplete, while
      // other read errors just leave that child out.
      lost = lost || zookeeper::IsErrConnectionClosed(data.status());
      continue;
    }
    absl::StatusOr<NameNodeContent> content = ParseNameNode(*data);
    if (!content.ok()) {
      log::ERRORF("parse name node[{}]'s content fail:{}", full, ErrorText(content.status()));
      // A child whose data does not parse is left out of the list without blocking the store.
      continue;
    }
    paths.push_back(full);
    contents.push_back(*std::move(content));
  }
  // A list cut short by a lost connection would hide live instances until the next change
  // or refresh; the previous list stays instead, and the watch brings the next fetch.
  if (!lost) container_.SetNameBatch(shortName, paths, contents);
  // The events are returned even when the store was skipped, so the watch still drives the next
  // fetch.
  return std::move(watch->events);
}

absl::Status NameFetcher::FetchZkName(const std::string& zk, const std::string& shortName, const std::string& path) {
  absl::StatusOr<std::shared_ptr<zookeeper::EventStream>> events = fetchWatched(zk, shortName, path);
  if (!events.ok()) return events.status();
  // If a live watcher already follows this name, startWatcher drops these events.
  startWatcher(zk, shortName, path, *std::move(events));
  return absl::OkStatus();
}

void NameFetcher::startWatcher(const std::string& zk, const std::string& shortName, const std::string& path,
                               std::shared_ptr<zookeeper::EventStream> events) {
  std::lock_guard lk(watchers_mu_);
  if (stop_.stop_requested()) return;
  std::unique_ptr<Watcher>& slot = watchers_[shortName];
  // One watcher task per short name: a live one keeps following its own watch, which
  // fires on the same changes.
  if (slot != nullptr && !slot->done.load()) return;
  slot = std::make_unique<Watcher>();  // a finished task is joined here
  Watcher* w = slot.get();
  // zk, shortName and path are copied into the thread, which outlives this call's arguments; done
  // is set when the loop returns, so the next FetchZkName can start a new task.
  w->thread = std::jthread([this, w, zk, shortName, path, events = std::move(events)]() mutable {
    watchLoop(zk, shortName, path, std::move(events));
    w->done.store(true);
  });
}

void NameFetcher::watchLoop(const std::string& zk, const std::string& shortName, const std::string& path,
                            std::shared_ptr<zookeeper::EventStream> events) {
  const std::stop_token st = stop_.get_token();
  for (;;) {
    std::optional<zookeeper::Event> ev = events->Wait(st);
    if (!ev) return;
    log::INFO("cat watcher", zookeeper::EventText(*ev));
    // A dropped watch (not watching while disconnected) is counted and the connection is
    // re-established before refetching; if that fails the task ends.
    if (ev->type == zookeeper::EventType::kNotWatching && ev->state == zookeeper::State::kDisconnected) {
      dropped_watches_.fetch_add(1);
      if (!table_.reConnect(zk, st).ok()) return;
    }
    absl::StatusOr<std::shared_ptr<zookeeper::EventStream>> next = fetchWatched(zk, shortName, path);
    // On failure the name is no longer watched; the periodic refresh keeps it current.
    if (!next.ok()) return;
    // Every event causes a full refetch, which stores the list and arms a fresh watch whose stream
    // is waited on next.
    events = *std::move(next);
  }
}

absl::Status NameFetcher::FetchZkListName(const std::string& zk, const std::string& shortName,
                                          const std::string& path) {
  const std::stop_token st = stop_.get_token();
  absl::StatusOr<std::shared_ptr<zookeeper::ZkConn>> conn = table_.GetZkInstance(zk, st);
  if (!conn.ok()) {
    // Unlike fetchWatched, this path never reconnects: any failure is returned, and logged unless
    // it is a stop.
    if (!IsStopped(conn.status())) log::ERROR("[name_container][FetchZkName] get zk instance error, connStr=", zk);
    return conn.status();
  }
  absl::StatusOr<std::vector<std::string>> children = (*conn)->ListChildren(path, st);
  if (!children.ok()) {
    if (!IsStopped(children.status())) {
      log::ERRORF("[name_container][FetchZkName] get children {} instance error={}", path,
                  ErrorText(children.status()));
    }
    return children.status();
  }
  std::vector<std::string> paths;
  std::vector<NameNodeContent> contents;
  absl::Status lost;  // set when a child could not be read because the connection went away
  for (const std::string& child : *children) {
    const std::string full = path + "/" + child;
    absl::StatusOr<std::string> data = (*conn)->GetNode(full, st);
    if (!data.ok()) {
      if (IsStopped(data.status())) return data.status();
      log::ERRORF("[name_container][FetchZkName] get child data error, fullNode={}, err={}", full,
                  ErrorText(data.status()));
      // The last connection-closed error is kept; other failures only drop their child.
      if (zookeeper::IsErrConnectionClosed(data.status())) lost = data.status();
      continue;
    }
    absl::StatusOr<NameNodeContent> content = ParseNameNode(*data);
    if (!content.ok()) {
      log::ERRORF("[name_container][FetchZkName] parse name node content error, fullNode={}, err={}", full,
                  ErrorText(content.status()));
      continue;
    }
    paths.push_back(full);
    contents.push_back(*std::move(content));
  }
  if (!lost.ok()) return lost;  // keep the previous list; the next refresh tries again
  container_.SetNameBatch(shortName, paths, contents);
  return absl::OkStatus();
}

void NameFetcher::InitNameService(const std::string& zk, const ShortNameTable& table) {
  for (const auto& [shortName, path] : table) {
    absl::Status s = FetchZkName(zk, shortName, path);
    // A stop ends the loop; other failures are logged and the next entry is still fetched.
    if (IsStopped(s)) return;
    if (!s.ok()) log::ERROR("[update_names]fetch node name error: ", ErrorText(s));
  }
  log::DEBUG("[update_names]name container info:", container_.DebugString());
}

void NameFetcher::InitListNameService(const std::string& zk, const ShortNameTable& table) {
  for (const auto& [shortName, path] : table) {
    absl::Status s = FetchZkListName(zk, shortName, path);
    if (IsStopped(s)) return;
    if (!s.ok()) {
      log::ERRORF("[nameservice][updateNames]fetch node name error: {}, zk server: {}, short name: {}", ErrorText(s),
                  zk, shortName);
    }
  }
  log::DEBUG("[nameservice][updateNames] name container info:", container_.DebugString());
}

}  // namespace vexolt::nameservice
