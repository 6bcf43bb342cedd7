#pragma once
// A thin wrapper around the ZooKeeper C client (multi-threaded build): one connection with
// its session, child listing with and without a one-shot watch, and node reads.
//
// The client's own threads never run our logic: its session and watch callbacks only hand
// the event to our side (store it, notify a waiter) and return. Every request is issued
// asynchronously and waited for with a time limit and a stop token, so no caller blocks
// without bound on a request.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include <absl/status/status.h>
#include <absl/status/statusor.h>

typedef struct _zhandle zhandle_t;

namespace vexolt::zookeeper {

// Error texts.
inline constexpr const char* kErrInvalidServers = "invalid connect string";
inline constexpr const char* kErrConnect = "can not connect remote servers";
inline constexpr const char* kErrConnectionClosed = "zk: connection closed";
inline constexpr const char* kErrInvalidPath = "Invalid Path";

absl::Status ErrInvalidServers();
absl::Status ErrConnect();
absl::Status ErrConnectionClosed();
bool IsErrInvalidServers(const absl::Status& s);
bool IsErrConnect(const absl::Status& s);
bool IsErrConnectionClosed(const absl::Status& s);
// The status returned when a wait ended because stop was requested.
absl::Status ErrStopped();
bool IsStopped(const absl::Status& s);
// The bare error text of a status, as written into log lines.
std::string ErrorText(const absl::Status& s);

// The session time-out asked for when connecting.
inline constexpr int kSessionTimeoutMs = 4000;

enum class EventType { kUnknown, kNodeCreated, kNodeDeleted, kNodeDataChanged, kNodeChildrenChanged, kSession, kNotWatching };
enum class State { kUnknown, kDisconnected, kConnecting, kAuthFailed, kConnectedReadOnly, kExpired, kHasSession };

// One event of a watch.
struct Event {
  EventType type = EventType::kUnknown;
  State state = State::kUnknown;
  std::string path;
  std::string err;  // empty: no error
  std::string server;
};

const char* EventTypeName(EventType t);
const char* StateName(State s);
// "{EventNodeChildrenChanged StateHasSession /path <nil> }": type, state, path, error, server.
std::string EventText(const Event& e);

// Delivers the single event of a one-shot watch from the client's thread to a reader.
class EventStream {
 public:
  // Stores the event and wakes the reader; only the first event is kept.
  void Push(Event e);
  // Waits for the event. nullopt when stop was requested first.
  std::optional<Event> Wait(std::stop_token st);
  // The event if it has arrived.
  std::optional<Event> TryGet();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Event> event_;
};

struct ZkStat {
  int64_t czxid = 0;
  int64_t mzxid = 0;
  int64_t ctime = 0;
  int64_t mtime = 0;
  int32_t version = 0;
  int32_t cversion = 0;
  int32_t aversion = 0;
  int64_t ephemeral_owner = 0;
  int32_t data_length = 0;
  int32_t num_children = 0;
  int64_t pzxid = 0;
};

struct ChildrenWatch {
  std::vector<std::string> children;
  ZkStat stat;
  // Receives exactly one event: the children changed, or the watch was dropped
  // (EventNotWatching with StateDisconnected when the session ended or the connection closed).
  std::shared_ptr<EventStream> events;
};

// One connection (`cstr` is its connect string). Thread-safe. Operations on a closed
// connection fail with "zk: connection closed".
class ZkConn {
 public:
  ~ZkConn();
  ZkConn(const ZkConn&) = delete;
  ZkConn& operator=(const ZkConn&) = delete;

  const std::string& cstr() const { return cstr_; }
  // True while the session is established (the has-session state).
  bool HasSession() const;
  State CurrentState() const;

  // Children of path with a one-shot watch on them. "Invalid Path" for an empty path.
  absl::StatusOr<ChildrenWatch> GetChildrenWatcher(const std::string& path, std::stop_token st = {});
  // Children of path without a watch.
  absl::StatusOr<std::vector<std::string>> ListChildren(const std::string& path, std::stop_token st = {});
  // Data of the node at path.
  absl::StatusOr<std::string> GetNode(const std::string& path, std::stop_token st = {});

  // Closes the session. Watches not yet fired receive EventNotWatching with
  // StateDisconnected. Idempotent; must not be called from a client callback.
  void Close();

  // How long a single request may take before it counts as a lost connection.
  static constexpr std::chrono::seconds kRequestTimeout{10};

 private:
  friend absl::StatusOr<std::shared_ptr<ZkConn>> initZkConn(const std::string& connStr, std::stop_token st);
  struct WatchCtx;

  explicit ZkConn(std::string cstr);
  // Waits until the session exists (ok), the session events end (ErrConnect) or stop.
  absl::Status WaitSession(std::stop_token st);
  void OnSessionState(int state);
  void OnWatchEvent(WatchCtx* ctx, int type, int state, const char* path);
  void ForgetWatch(WatchCtx* ctx);

  static void SessionWatcher(zhandle_t* zh, int type, int state, const char* path, void* ctx);
  static void ChildWatcher(zhandle_t* zh, int type, int state, const char* path, void* ctx);

  const std::string cstr_;

  mutable std::shared_mutex handle_mu_;  // exclusive only for closing
  zhandle_t* zh_ = nullptr;

  std::mutex session_mu_;
  std::condition_variable_any session_cv_;
  int session_state_ = 0;
  bool session_connected_ = false;  // the session was established once
  bool session_ended_ = false;      // expired, refused or closed

  std::mutex watch_mu_;
  std::unordered_set<WatchCtx*> watches_;
};

// Turns the client library's own logging off, once per process. Its messages repeat every
// failed connect attempt several times a second, and its formatting of server addresses
// shares one buffer between connections (a data race when two exist); every failure that
// matters is logged by our own code instead.
void QuietClientLog();

// Connects to the servers of connStr ("host:port,host:port") with a 4-second session
// time-out and waits, without a time limit but stoppable, for the session.
// Errors: ErrInvalidServers (empty or refused server list), ErrConnect (the session events
// ended first), ErrStopped.
absl::StatusOr<std::shared_ptr<ZkConn>> initZkConn(const std::string& connStr, std::stop_token st = {});

}  // namespace vexolt::zookeeper
