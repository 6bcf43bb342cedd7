/*
 * Wraps the ZooKeeper C client behind blocking calls that take a stop token. The session callback
 * records each state under session_mu_ and wakes WaitSession. Each read is issued asynchronously
 * with a heap-held reference to a Pending; the completion takes that reference, fills the Pending
 * and signals it, and Await waits for it bounded by kRequestTimeout. Child watches are WatchCtx
 * objects kept in watches_ under watch_mu_. Each delivers at most one event to its EventStream and
 * is freed by its node event, a failed request, ForgetWatch or Close. handle_mu_ is held shared
 * around every client call and exclusively only while Close destroys the handle.
 */
#include "utils/zookeeper/zk_conn.h"

#include <zookeeper/zookeeper.h>


#include <absl/strings/str_join.h>
#include <absl/strings/str_split.h>

#include "log/log.h"

namespace vexolt::zookeeper {

absl::Status ErrInvalidServers() { return absl::InvalidArgumentError(kErrInvalidServers); }
absl::Status ErrConnect() { return absl::UnavailableError(kErrConnect); }
absl::Status ErrConnectionClosed() { return absl::UnavailableError(kErrConnectionClosed); }
absl::Status ErrStopped() { return absl::CancelledError("stopped"); }
// These checks compare the message text only, so any status code with the same text matches.
bool IsErrInvalidServers(const absl::Status& s) { return s.message() == kErrInvalidServers; }
bool IsErrConnect(const absl::Status& s) { return s.message() == kErrConnect; }
bool IsErrConnectionClosed(const absl::Status& s) { return s.message() == kErrConnectionClosed; }
// Unlike the others, this checks only the code: any cancelled status counts, whatever its message.
bool IsStopped(const absl::Status& s) { return absl::IsCancelled(s); }
std::string ErrorText(const absl::Status& s) { return std::string(s.message()); }

// kUnknown falls out of the switch to the shared fallback name, as does any value outside the
// enum.
const char* EventTypeName(EventType t) {
  switch (t) {
    case EventType::kNodeCreated: return "EventNodeCreated";
    case EventType::kNodeDeleted: return "EventNodeDeleted";
    case EventType::kNodeDataChanged: return "EventNodeDataChanged";
    case EventType::kNodeChildrenChanged: return "EventNodeChildrenChanged";
    case EventType::kSession: return "EventSession";
    case EventType::kNotWatching: return "EventNotWatching";
    case EventType::kUnknown: break;
  }
  return "Unknown";
}

const char* StateName(State s) {
  switch (s) {
    case State::kDisconnected: return "StateDisconnected";
    case State::kConnecting: return "StateConnecting";
    case State::kAuthFailed: return "StateAuthFailed";
    case State::kConnectedReadOnly: return "StateConnectedReadOnly";
    case State::kExpired: return "StateExpired";
    case State::kHasSession: return "StateHasSession";
    case State::kUnknown: break;
  }
  return "StateUnknown";
}

// "{{" and "}}" are literal braces. An empty server leaves a trailing space, as in
// "{EventNotWatching StateDisconnected /close/svc zk: zookeeper is closing }".
std::string EventText(const Event& e) {
  return fmt::format("{{{} {} {} {} {}}}", EventTypeName(e.type), StateName(e.state), e.path,
                     e.err.empty() ? "<nil>" : e.err, e.server);
}

// Only the first event is stored; later pushes return without waking anyone. The notify comes
// after the lock is released.
void EventStream::Push(Event e) {
  {
    std::lock_guard lk(mu_);
    if (event_) return;
    event_ = std::move(e);
  }
  cv_.notify_all();
}

// The wait returns false only when stop is requested before an event arrives. The event stays
// stored, so repeated Wait or TryGet calls return copies of the same event.
std::optional<Event> EventStream::Wait(std::stop_token st) {
  std::unique_lock lk(mu_);
  if (!cv_.wait(lk, st, [&] { return event_.has_value(); })) return std::nullopt;
  return event_;
}

std::optional<Event> EventStream::TryGet() {
  std::lock_guard lk(mu_);
  return event_;
}

namespace {

// 0, the value session_state_ starts with, is mapped to disconnected along with the client's
// not-connected state.
State MapState(int state) {
  if (state == ZOO_CONNECTED_STATE) return State::kHasSession;
  if (state == ZOO_CONNECTING_STATE || state == ZOO_ASSOCIATING_STATE) return State::kConnecting;
  if (state == ZOO_EXPIRED_SESSION_STATE) return State::kExpired;
  if (state == ZOO_AUTH_FAILED_STATE) return State::kAuthFailed;
  if (state == ZOO_READONLY_STATE) return State::kConnectedReadOnly;
  if (state == ZOO_NOTCONNECTED_STATE || state == 0) return State::kDisconnected;
  return State::kUnknown;
}

EventType MapType(int type) {
  if (type == ZOO_CREATED_EVENT) return EventType::kNodeCreated;
  if (type == ZOO_DELETED_EVENT) return EventType::kNodeDeleted;
  if (type == ZOO_CHANGED_EVENT) return EventType::kNodeDataChanged;
  if (type == ZOO_CHILD_EVENT) return EventType::kNodeChildrenChanged;
  if (type == ZOO_SESSION_EVENT) return EventType::kSession;
  if (type == ZOO_NOTWATCHING_EVENT) return EventType::kNotWatching;
  return EventType::kUnknown;
}

// Error of a finished request, in the wording callers test for: every loss of the
// connection or session reads "zk: connection closed" so that callers reconnect.
absl::Status RcStatus(int rc) {
  // For example, ZNONODE becomes NotFound "zk: node does not exist", the text the tests compare.
  if (rc == ZOK) return absl::OkStatus();
  if (rc == ZNONODE) return absl::NotFoundError("zk: node does not exist");
  if (rc == ZNOAUTH) return absl::PermissionDeniedError("zk: not authenticated");
  if (rc == ZBADARGUMENTS) return absl::InvalidArgumentError("zk: invalid path");
  if (rc == ZCONNECTIONLOSS || rc == ZOPERATIONTIMEOUT || rc == ZCLOSING || rc == ZINVALIDSTATE ||
      rc == ZSESSIONEXPIRED || rc == ZSESSIONMOVED) {
    return ErrConnectionClosed();
  }
  // Any other code keeps the client's own error text under a "zk: " prefix.
  return absl::UnknownError(fmt::format("zk: {}", zerror(rc)));
}

ZkStat ToStat(const struct Stat* s) {
  ZkStat out;
  // A null stat yields an all-zero ZkStat.
  if (s == nullptr) return out;
  out.czxid = s->czxid;
  out.mzxid = s->mzxid;
  out.ctime = s->ctime;
  out.mtime = s->mtime;
  out.version = s->version;
  out.cversion = s->cversion;
  out.aversion = s->aversion;
  out.ephemeral_owner = s->ephemeralOwner;
  out.data_length = s->dataLength;
  out.num_children = s->numChildren;
  out.pzxid = s->pzxid;
  return out;
}

}  // namespace

// A watch handed to the client: the stream its one event goes to.
struct ZkConn::WatchCtx {
  // The back pointer lets the static ChildWatcher reach the connection that owns this watch.
  ZkConn* conn = nullptr;
  std::string path;
  std::shared_ptr<EventStream> stream;
  bool fired = false;  // guarded by conn->watch_mu_
};

namespace {

// One request in flight. The client's completion fills it and wakes the waiter; the
// completion owns one reference, so a waiter that gave up leaves nothing dangling.
struct Pending {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  int rc = ZOK;
  std::vector<std::string> children;
  ZkStat stat;
  std::string data;
};
using PendingRef = std::shared_ptr<Pending>;

template <typename Fill>
void Complete(const void* data, Fill&& fill) {
  // data is the heap PendingRef* given to the client as the request context. Moving it out and
  // deleting it means this completion's reference ends when p goes out of scope. A waiter that
  // already timed out therefore leaves the Pending alive only until here.
  auto* ref = static_cast<PendingRef*>(const_cast<void*>(data));
  PendingRef p = std::move(*ref);
  delete ref;
  {
    std::lock_guard lk(p->mu);
    fill(*p);
    // done is set under the lock before notify, so a waiter cannot miss the wake-up.
    p->done = true;
  }
  p->cv.notify_all();
}

void FillChildren(Pending& p, int rc, const struct String_vector* strings, const struct Stat* stat) {
  p.rc = rc;
  if (rc != ZOK) return;
  // Results are copied only on ZOK. Null names become empty strings, and a null list leaves
  // children empty.
  if (strings != nullptr) {
    p.children.reserve(static_cast<size_t>(strings->count));
    for (int32_t i = 0; i < strings->count; ++i) p.children.emplace_back(strings->data[i] ? strings->data[i] : "");
  }
  p.stat = ToStat(stat);
}

void ChildrenDone(int rc, const struct String_vector* strings, const struct Stat* stat, const void* data) {
  Complete(data, [&](Pending& p) { FillChildren(p, rc, strings, stat); });
}

void DataDone(int rc, const char* value, int value_len, const struct Stat* stat, const void* data) {
  Complete(data, [&](Pending& p) {
    p.rc = rc;
    if (rc != ZOK) return;
    // A null value or a length of 0 or less leaves data empty; a node created with "" reads back
    // as "".
    if (value != nullptr && value_len > 0) p.data.assign(value, static_cast<size_t>(value_len));
    p.stat = ToStat(stat);
  });
}

// Waits for the request's completion, bounded by the request time-out and the stop token.
absl::Status Await(Pending& p, std::stop_token st) {
  std::unique_lock lk(p.mu);
  // wait_for returns false on time-out or on stop. Stop is reported first; a plain time-out after
  // 10 s counts as a lost connection so that callers reconnect.
  if (!p.cv.wait_for(lk, st, ZkConn::kRequestTimeout, [&] { return p.done; })) {
    return st.stop_requested() ? ErrStopped() : ErrConnectionClosed();
  }
  return RcStatus(p.rc);
}

}  // namespace

ZkConn::ZkConn(std::string cstr) : cstr_(std::move(cstr)) {}

// Closing here stops the client's threads and callbacks before the members they use are destroyed.
ZkConn::~ZkConn() { Close(); }

bool ZkConn::HasSession() const {
  std::shared_lock lk(handle_mu_);
  // Only the fully connected state counts; read-only or connecting returns false.
  return zh_ != nullptr && zoo_state(zh_) == ZOO_CONNECTED_STATE;
}

State ZkConn::CurrentState() const {
  std::shared_lock lk(handle_mu_);
  return zh_ == nullptr ? State::kDisconnected : MapState(zoo_state(zh_));
}

void ZkConn::Close() {
  {
    // The exclusive lock waits for calls in progress under the shared lock, and afterwards they
    // see a null handle and fail with ZCLOSING.
    std::unique_lock lk(handle_mu_);
    if (zh_ != nullptr) {
      // Joins the client's threads; pending completions run here with ZCLOSING.
      zookeeper_close(zh_);
      zh_ = nullptr;
    }
  }
  // The set is emptied under watch_mu_ and worked through outside it. A second Close finds no
  // handle and no watches, which makes Close idempotent.
  std::unordered_set<WatchCtx*> left;
  {
    std::lock_guard lk(watch_mu_);
    left.swap(watches_);
  }
  for (WatchCtx* ctx : left) {
    if (!ctx->fired) {
      ctx->stream->Push(Event{EventType::kNotWatching, State::kDisconnected, ctx->path, "zk: zookeeper is closing", ""});
    }
    delete ctx;
  }
  {
    std::lock_guard lk(session_mu_);
    // A WaitSession still waiting then returns ErrConnect instead of blocking.
    session_ended_ = true;
  }
  session_cv_.notify_all();
}

void ZkConn::SessionWatcher(zhandle_t*, int type, int state, const char*, void* ctx) {
  // ctx is the ZkConn passed to zookeeper_init2. Non-session events and a missing ctx are ignored.
  if (type != ZOO_SESSION_EVENT || ctx == nullptr) return;
  static_cast<ZkConn*>(ctx)->OnSessionState(state);
}

void ZkConn::OnSessionState(int state) {
  {
    std::lock_guard lk(session_mu_);
    session_state_ = state;
    // session_connected_ is never cleared, so once the session has existed WaitSession returns ok
    // even after a later expiry.
    if (state == ZOO_CONNECTED_STATE) session_connected_ = true;
    if (state == ZOO_EXPIRED_SESSION_STATE || state == ZOO_AUTH_FAILED_STATE) session_ended_ = true;
  }
  session_cv_.notify_all();
}

absl::Status ZkConn::WaitSession(std::stop_token st) {
  std::unique_lock lk(session_mu_);
  if (!session_cv_.wait(lk, st, [&] { return session_connected_ || session_ended_; })) return ErrStopped();
  // Ended before ever connecting yields ErrConnect.
  return session_connected_ ? absl::OkStatus() : ErrConnect();
}

void ZkConn::ChildWatcher(zhandle_t*, int type, int state, const char* path, void* ctx) {
  // ctx is the WatchCtx registered with zoo_awget_children2.
  auto* w = static_cast<WatchCtx*>(ctx);
  w->conn->OnWatchEvent(w, type, state, path);
}

void ZkConn::OnWatchEvent(WatchCtx* ctx, int type, int state, const char* path) {
  if (type == ZOO_SESSION_EVENT) {
    // Connection changes keep the watch (the client sets it again on reconnect); only the
    // end of the session drops it. The client still holds ctx, so it is freed on Close.
    if (state != ZOO_EXPIRED_SESSION_STATE && state != ZOO_AUTH_FAILED_STATE) return;
    std::lock_guard lk(watch_mu_);
    if (ctx->fired) return;
    // fired is set under watch_mu_, so neither a later node event nor Close pushes a second event
    // for this watch.
    ctx->fired = true;
    ctx->stream->Push(Event{EventType::kNotWatching, State::kDisconnected, ctx->path,
                            state == ZOO_EXPIRED_SESSION_STATE ? "zk: session has been expired by the server"
                                                               : "zk: authentication failed",
                            ""});
    return;
  }
  // A node event: the client has dropped the watch and will not call ctx again.
  Event e{MapType(type), MapState(state), path != nullptr ? path : ctx->path, "", ""};
  std::lock_guard lk(watch_mu_);
  // Only the call that removes ctx from watches_ frees it, so each registered ctx is deleted once.
  if (watches_.erase(ctx) == 0) return;
  // An already reported session end suppresses this node event.
  if (!ctx->fired) ctx->stream->Push(std::move(e));
  delete ctx;
}

void ZkConn::ForgetWatch(WatchCtx* ctx) {
  std::lock_guard lk(watch_mu_);
  // Frees ctx only if it is still registered, under the same rule as a node event.
  if (watches_.erase(ctx) == 0) return;
  delete ctx;
}

absl::StatusOr<ChildrenWatch> ZkConn::GetChildrenWatcher(const std::string& path, std::stop_token st) {
  // Only an empty path is rejected here. A relative path such as "read/svc" reaches the client and
  // returns "zk: invalid path".
  if (path.empty()) return absl::InvalidArgumentError(kErrInvalidPath);
  auto pending = std::make_shared<Pending>();
  auto stream = std::make_shared<EventStream>();
  // ctx is registered before the request, so Close can find and report it even while the request
  // is still in flight.
  auto* ctx = new WatchCtx{this, path, stream, false};
  {
    std::lock_guard lk(watch_mu_);
    watches_.insert(ctx);
  }
  // The completion runs on the client's thread; a watch that was not set is forgotten there.
  struct Call {
    PendingRef pending;
    ZkConn* conn;
    WatchCtx* ctx;
  };
  // Call packs the Pending reference, the connection and the watch into the single context pointer
  // the completion receives.
  auto* call = new Call{pending, this, ctx};
  auto done = [](int rc, const struct String_vector* strings, const struct Stat* stat, const void* data) {
    auto* c = static_cast<Call*>(const_cast<void*>(data));
    // A failed request set no watch, so it is removed from watches_ here.
    if (rc != ZOK) c->conn->ForgetWatch(c->ctx);
    // The Pending reference is handed on as a new heap PendingRef, the form Complete takes
    // ownership of.
    auto* ref = new PendingRef(std::move(c->pending));
    delete c;
    ChildrenDone(rc, strings, stat, ref);
  };
  int rc;
  {
    std::shared_lock lk(handle_mu_);
    // A null handle is treated as ZCLOSING, so requests after Close fail with "zk: connection
    // closed".
    rc = zh_ == nullptr ? ZCLOSING : zoo_awget_children2(zh_, path.c_str(), &ChildWatcher, ctx, done, call);
  }
  // A synchronous failure means no completion will run, so this side frees both the call and the
  // watch.
  if (rc != ZOK) {
    delete call;
    ForgetWatch(ctx);
    return RcStatus(rc);
  }
  if (absl::Status s = Await(*pending, st); !s.ok()) return s;
  // The stream is shared with ctx, which pushes into it later from the client's thread.
  return ChildrenWatch{std::move(pending->children), pending->stat, std::move(stream)};
}

absl::StatusOr<std::vector<std::string>> ZkConn::ListChildren(const std::string& path, std::stop_token st) {
  if (path.empty()) return absl::InvalidArgumentError(kErrInvalidPath);
  auto pending = std::make_shared<Pending>();
  // The completion owns this reference on success; it is deleted here only when the request could
  // not be issued.
  auto* ref = new PendingRef(pending);
  int rc;
  {
    std::shared_lock lk(handle_mu_);
    rc = zh_ == nullptr ? ZCLOSING : zoo_aget_children2(zh_, path.c_str(), 0, &ChildrenDone, ref);
  }
  if (rc != ZOK) {
    delete ref;
    return RcStatus(rc);
  }
  if (absl::Status s = Await(*pending, st); !s.ok()) return s;
  return std::move(pending->children);
}

absl::StatusOr<std::string> ZkConn::GetNode(const std::string& path, std::stop_token st) {
  if (path.empty()) return absl::InvalidArgumentError(kErrInvalidPath);
  auto pending = std::make_shared<Pending>();
  auto* ref = new PendingRef(pending);
  int rc;
  {
    std::shared_lock lk(handle_mu_);
    rc = zh_ == nullptr ? ZCLOSING : zoo_aget(zh_, path.c_str(), 0, &DataDone, ref);
  }
  if (rc != ZOK) {
    delete ref;
    return RcStatus(rc);
  }
  if (absl::Status s = Await(*pending, st); !s.ok()) return s;
  return std::move(pending->data);
}

void QuietClientLog() {
  static std::once_flag once;
  // call_once makes the change once per process, however many connections are made.
  std::call_once(once, [] { zoo_set_debug_level(static_cast<ZooLogLevel>(0)); });
}

absl::StatusOr<std::shared_ptr<ZkConn>> initZkConn(const std::string& connStr, std::stop_token st) {
  if (connStr.empty()) {
    log::ERRORF("Connect zk server failed:{}", kErrInvalidServers);
    return ErrInvalidServers();
  }
  // list is used only in log lines. For example, "h:1,," splits into "h:1", "" and "", and list
  // becomes "[h:1  ]".
  const std::vector<std::string> servers = absl::StrSplit(connStr, ',');
  const std::string list = "[" + absl::StrJoin(servers, " ") + "]";

  QuietClientLog();
  // The constructor is private, so new is used through friendship. conn.get() is the
  // session-callback context; callbacks arriving before zh_ is set touch only session fields.
  std::shared_ptr<ZkConn> conn(new ZkConn(connStr));
  zhandle_t* zh = zookeeper_init2(absl::StrJoin(servers, ",").c_str(), &ZkConn::SessionWatcher, kSessionTimeoutMs,
                                  nullptr, conn.get(), 0, nullptr);
  // A null handle is reported as an invalid server list; the test expects this for an unresolvable
  // host.
  if (zh == nullptr) {
    log::ERRORF("Connect zk servers {} failed:{}", list, kErrInvalidServers);
    return ErrInvalidServers();
  }
  {
    std::unique_lock lk(conn->handle_mu_);
    conn->zh_ = zh;
  }
  // No time limit applies here, only the stop token. On failure Close stops the client's threads.
  // Only ErrConnect is logged, not a stop.
  if (absl::Status s = conn->WaitSession(st); !s.ok()) {
    if (IsErrConnect(s)) log::ERRORF("Connect zk Servers {} failed:{}", list, kErrConnect);
    conn->Close();
    return s;
  }
  return conn;
}

}  // namespace vexolt::zookeeper
