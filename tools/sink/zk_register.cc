/*
 * Keeps ephemeral name nodes registered in ZooKeeper from a background thread. Start validates the
 * options and launches Run on a jthread. Run alone owns the zhandle: it opens a session and,
 * whenever that session is connected, uses RegisterOne to create missing persistent parents and an
 * ephemeral "<ip>:<port>" child under each path. The client's event thread only reports session
 * state through OnSessionEvent, which updates session_state_ and events_ under mu_ and wakes cv_.
 * Run sleeps on cv_ until the event count changes, or for kRetry while a registration is pending.
 * Registered, Sessions and WaitRegistered read the same mu_-guarded state, and Stop ends the
 * thread, which closes the session.
 */
#include "sink/zk_register.h"

#include <pthread.h>
#include <zookeeper/zookeeper.h>

#include <cstdio>

#include <fmt/format.h>

#include "namenode.pb.h"

namespace vexolt::sink {
namespace {

// The pause before retrying after a failed zookeeper_init or a registration that could not be
// completed.
constexpr auto kRetry = std::chrono::seconds(1);

// Start rejects ports outside 1..65535, so for any registrar that runs, the cast to uint32_t keeps
// the value unchanged.
std::string Content(const std::string& ip, int port) {
  vexolt::nameservice::NameNodeContent c;
  c.set_ip(ip);
  c.set_port(static_cast<uint32_t>(port));
  return c.SerializeAsString();
}

// Creates path as a persistent empty node unless it exists.
int EnsurePersistent(zhandle_t* zh, const std::string& path) {
  // Null data with length -1 creates a node without data, and flags 0 make it persistent. Treating
  // ZNODEEXISTS as success lets reruns and other registrars share parents that already exist.
  const int rc = zoo_create(zh, path.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
  return rc == ZNODEEXISTS ? ZOK : rc;
}

}  // namespace

bool ValidZkPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  // Paths go to the client as C strings, so an embedded NUL would silently cut the path short.
  if (path.find('\0') != std::string_view::npos) return false;
  size_t start = 1;
  // Traced with "/a/b": the parts are "a" (1..2) and then "b" (3..4), after which start becomes 5
  // and the loop exits. With "/a//b" the second part is empty, so the path is rejected.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

ZkRegistrar::ZkRegistrar(Options opts)
    : opts_(std::move(opts)),
      node_name_(fmt::format("{}:{}", opts_.ip, opts_.port)),
      content_(Content(opts_.ip, opts_.port)) {}

ZkRegistrar::~ZkRegistrar() { Stop(); }

absl::Status ZkRegistrar::Start() {
  // A joinable worker means Start ran and Stop has not; Stop joins the worker, so Start can run
  // again afterwards.
  if (worker_.joinable()) return absl::FailedPreconditionError("registrar already started");
  if (opts_.servers.empty()) return absl::InvalidArgumentError("no ZooKeeper servers given");
  if (opts_.paths.empty()) return absl::InvalidArgumentError("no registration path given");
  for (const std::string& p : opts_.paths) {
    if (!ValidZkPath(p)) return absl::InvalidArgumentError(fmt::format("not a ZooKeeper path: {}", p));
  }
  if (opts_.ip.empty() || opts_.port <= 0 || opts_.port > 65535) {
    return absl::InvalidArgumentError("registration needs an ip and a port");
  }
  // Start returns before any connection is made. Registration happens later on the worker thread.
  worker_ = std::jthread([this](std::stop_token st) { Run(st); });
  return absl::OkStatus();
}

void ZkRegistrar::Stop() {
  if (!worker_.joinable()) return;
  // Run's waits take the stop token, so the stop request wakes them. join then blocks until Run
  // has closed the session.
  worker_.request_stop();
  cv_.notify_all();
  worker_.join();
}

std::vector<std::string> ZkRegistrar::Registered() const {
  std::lock_guard lk(mu_);
  // Copied under the lock; std::set yields the paths in sorted order.
  return {registered_.begin(), registered_.end()};
}

bool ZkRegistrar::WaitRegistered(std::chrono::milliseconds timeout, int min_sessions) const {
  std::unique_lock lk(mu_);
  // The predicate is checked again after each cv_ notify from Run or OnSessionEvent, and it needs
  // both enough sessions and a node for every path.
  return cv_.wait_for(lk, timeout,
                      [&] { return sessions_ >= min_sessions && registered_.size() >= opts_.paths.size(); });
}

ZkRegistrar::SessionForTest ZkRegistrar::CurrentSessionForTest() const {
  std::lock_guard lk(mu_);
  return session_;
}

int ZkRegistrar::Sessions() const {
  std::lock_guard lk(mu_);
  return sessions_;
}

// Runs on the client's event thread: only hands the state over, never calls the client.
void ZkRegistrar::OnSessionEvent(zhandle_t*, int type, int state, const char*, void* ctx) {
  // Only session events (connect, loss, expiry) are of interest. The registrar sets no node
  // watches.
  if (type != ZOO_SESSION_EVENT) return;
  auto* self = static_cast<ZkRegistrar*>(ctx);
  {
    std::lock_guard lk(self->mu_);
    self->session_state_ = state;
    // The counter lets Run see that a new event arrived even when the state value is unchanged.
    ++self->events_;
  }
  self->cv_.notify_all();
}

bool ZkRegistrar::RegisterOne(zhandle_t* zh, const std::string& parent, std::string* node) {
  // Parents first, from the top: "/a", "/a/b", ...
  if (parent != "/") {
    // The prefixes are built from the top: for "/a/b", pos=2 gives "/a", and then npos gives
    // "/a/b" itself, after which the loop ends.
    for (size_t pos = parent.find('/', 1);; pos = parent.find('/', pos + 1)) {
      const std::string prefix = parent.substr(0, pos);
      if (const int rc = EnsurePersistent(zh, prefix); rc != ZOK) {
        std::fprintf(stderr, "agent-sink: cannot create %s: %s\n", prefix.c_str(), zerror(rc));
        return false;
      }
      if (pos == std::string::npos) break;
    }
  }
  *node = parent == "/" ? "/" + node_name_ : parent + "/" + node_name_;
  // The node is ephemeral, so the server removes it when this session ends.
  const int rc = zoo_create(zh, node->c_str(), content_.data(), static_cast<int>(content_.size()),
                            &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL, nullptr, 0);
  if (rc == ZOK) return true;
  if (rc == ZNODEEXISTS) {
    // Ours when an earlier create succeeded but its answer was lost; otherwise a node left by
    // an earlier holder of this address, which goes away when that session ends.
    Stat stat{};
    const clientid_t* id = zoo_client_id(zh);
    // The node counts as ours only if its ephemeral owner is this handle's current session id.
    if (zoo_exists(zh, node->c_str(), 0, &stat) == ZOK && id != nullptr &&
        stat.ephemeralOwner == id->client_id) {
      return true;
    }
    std::fprintf(stderr, "agent-sink: %s is held by another session, retrying\n", node->c_str());
    // The caller marks the path pending and tries again after kRetry, by which time the other
    // session's node may be gone.
    return false;
  }
  std::fprintf(stderr, "agent-sink: cannot create %s: %s\n", node->c_str(), zerror(rc));
  return false;
}

void ZkRegistrar::Run(std::stop_token st) {
  pthread_setname_np(pthread_self(), "zk-register");
  zhandle_t* zh = nullptr;
  int64_t session_id = 0;
  while (!st.stop_requested()) {
    if (zh == nullptr) {
      {
        std::lock_guard lk(mu_);
        // A fresh handle starts from state 0, so the old session's expired state is not read
        // again. Its nodes are cleared because they belonged to that session.
        session_state_ = 0;
        registered_.clear();
      }
      // zookeeper_init returns before the connection is made. Passing this as the context routes
      // session events to OnSessionEvent, and a null client id asks for a new session.
      zh = zookeeper_init(opts_.servers.c_str(), &ZkRegistrar::OnSessionEvent, opts_.session_timeout_ms,
                          nullptr, this, 0);
      if (zh == nullptr) {
        std::fprintf(stderr, "agent-sink: cannot use ZooKeeper servers \"%s\"\n", opts_.servers.c_str());
        std::unique_lock lk(mu_);
        // The predicate is always false, so the wait lasts the full kRetry unless a stop is
        // requested.
        cv_.wait_for(lk, st, kRetry, [] { return false; });
        continue;
      }
    }

    int state = 0;
    uint64_t seen = 0;
    {
      std::lock_guard lk(mu_);
      state = session_state_;
      seen = events_;
    }
    // In these states the handle can no longer be used: it is closed, and the next loop pass opens
    // a new one right away.
    if (state == ZOO_EXPIRED_SESSION_STATE || state == ZOO_AUTH_FAILED_STATE) {
      std::fprintf(stderr, "agent-sink: ZooKeeper session ended, opening a new one\n");
      zookeeper_close(zh);
      zh = nullptr;
      session_id = 0;
      std::lock_guard lk(mu_);
      session_ = {};
      continue;
    }

    bool pending = false;
    if (state == ZOO_CONNECTED_STATE) {
      // A client id that differs from the last one seen means a new session. It is counted once; a
      // reconnect within the same session keeps its id and is not counted again.
      if (const clientid_t* id = zoo_client_id(zh); id != nullptr && id->client_id != session_id) {
        session_id = id->client_id;
        {
          std::lock_guard lk(mu_);
          ++sessions_;
          // The password is copied at its full array size, not read as a C string.
          session_ = {id->client_id, std::string(id->passwd, sizeof id->passwd)};
        }
        cv_.notify_all();
      }
      for (const std::string& parent : opts_.paths) {
        std::string node;
        {
          std::lock_guard lk(mu_);
          // Only the check is done under mu_. RegisterOne makes blocking client calls, so it runs
          // without the lock and OnSessionEvent is never held up.
          node = (parent == "/" ? "/" : parent + "/") + node_name_;
          if (registered_.contains(node)) continue;
        }
        // Checked between paths, so a stop request does not wait for the creates of the remaining
        // paths.
        if (st.stop_requested()) break;
        if (RegisterOne(zh, parent, &node)) {
          std::fprintf(stderr, "agent-sink: registered %s\n", node.c_str());
          {
            std::lock_guard lk(mu_);
            registered_.insert(node);
          }
          cv_.notify_all();
        } else {
          pending = true;
        }
      }
    }

    // Sleep until the session changes, or a moment when something is still to be done.
    std::unique_lock lk(mu_);
    // seen was read before registering, so a session event that arrives during registration makes
    // the wait return at once instead of being missed.
    if (pending) {
      cv_.wait_for(lk, st, kRetry, [&] { return events_ != seen; });
    } else {
      cv_.wait(lk, st, [&] { return events_ != seen; });
    }
  }
  // Closing the handle ends the session, so the server removes the ephemeral nodes at once.
  if (zh != nullptr) zookeeper_close(zh);
  std::lock_guard lk(mu_);
  // Cleared so that Registered reports nothing once the registrar has stopped.
  registered_.clear();
  session_ = {};
}

}  // namespace vexolt::sink
