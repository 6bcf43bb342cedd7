/*
 * Implements SinkServer, a gRPC server on a loopback address where a single Impl serves both the
 * Transfer and the HeartBeater services. Update, StringUpdate and HeartbeatAlive each pass through
 * Arrive, Delay, Outcome, the reply fill, Record and Finish, while KernelLogConf skips the arrival
 * and delay steps. Counters, kept requests and a generation number change under one mutex and wake
 * a condition variable, which both the WaitFor* methods and sleeping handlers wait on; Stop sets
 * stopping and wakes them. The fail, delay, invalid and latency settings are atomics read once per
 * call, so they can change while the server runs.
 */
#include "sink/sink_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

namespace vexolt::sink {
namespace {

using Ms = std::chrono::milliseconds;

// SetDelay clamps to this; ten minutes is the 600000 ms limit of --delay-ms.
constexpr Ms kMaxDelay = std::chrono::minutes(10);
// Longest a handler sleeps before it looks at its call again (client gone, stop).
constexpr Ms kDelaySlice = Ms(50);
// How long Stop() lets calls in progress finish before they are cancelled.
constexpr Ms kShutdownGrace = Ms(500);

// UTC time with milliseconds, e.g. "...T12:00:05.123Z"; the millisecond part is the epoch count
// modulo 1000, and gmtime_r is used because handlers call this concurrently.
std::string NowRfc3339() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<Ms>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03d}Z", buf, static_cast<int>(ms));
}

// Takes the message by value so clear_token works on a copy and the request kept by Finish still
// has its token; a failed conversion writes "null" so the record line stays valid JSON.
template <class Msg>
std::string ToJsonWithoutToken(Msg copy) {
  copy.clear_token();
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(copy, &out, opts).ok()) out = "null";
  return out;
}

// For requests without a token field; same options and "null" fallback as ToJsonWithoutToken.
template <class Msg>
std::string ToJson(const Msg& msg) {
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(msg, &out, opts).ok()) out = "null";
  return out;
}

}  // namespace

// Splits text on '\n' and trims blanks, including '\r'; the id is the first word, the shortname
// follows the last blank, and the name is everything in between, trimmed, so "7 foo bar.* fb"
// gives id 7, name "foo bar.*" and shortname "fb"; line_no counts skipped lines too, so errors
// name the real line.
absl::StatusOr<vexolt::KernelLogConfResponse> ParseKlogConfText(std::string_view text) {
  vexolt::KernelLogConfResponse out;
  int line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without '\n' is still read, and a trailing '\n' leaves text empty, so it adds no
    // extra line.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const size_t first = line.find_first_of(" \t");
    const size_t last = line.find_last_of(" \t");
    // With no blank at all, first is npos and the whole line becomes the id text, and the missing
    // name is reported below.
    std::string_view id_text = line.substr(0, first);
    int64_t id = 0;
    const auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    // "7x" is rejected because end stops before "x"; the id text cannot be empty, since the line
    // was trimmed and is not empty.
    if (ec != std::errc() || end != id_text.data() + id_text.size()) {
      return absl::InvalidArgumentError(fmt::format("line {}: \"{}\" is not a keyword id", line_no, id_text));
    }
    // With exactly one blank run first equals last, so a two-field line such as "7 fb" has no name
    // and is an error.
    std::string_view name = first == std::string_view::npos || last == first ? std::string_view()
                                                                               : line.substr(first, last - first);
    while (!name.empty() && blank(name.front())) name.remove_prefix(1);
    while (!name.empty() && blank(name.back())) name.remove_suffix(1);
    if (name.empty()) {
      return absl::InvalidArgumentError(fmt::format("line {}: want \"<id> <name> <shortname>\"", line_no));
    }
    auto* c = out.add_klogconfs();
    c->set_id(id);
    c->set_name(std::string(name));
    // last is not npos here, because a non-empty name needs two blank positions.
    c->set_shortname(std::string(line.substr(last + 1)));
  }
  return out;
}

absl::StatusOr<SplitAddress> SplitLoopbackAddress(std::string_view listen) {
  std::string_view host;
  std::string_view port;
  if (!listen.empty() && listen.front() == '[') {
    const size_t close = listen.find(']');
    if (close == std::string_view::npos || close + 1 >= listen.size() || listen[close + 1] != ':') {
      return absl::InvalidArgumentError(fmt::format("bad listen address \"{}\"", listen));
    }
    host = listen.substr(1, close - 1);
    port = listen.substr(close + 2);
  } else {
    const size_t colon = listen.rfind(':');
    if (colon == std::string_view::npos) {
      return absl::InvalidArgumentError(fmt::format("bad listen address \"{}\" (want host:port)", listen));
    }
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  int port_num = -1;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_num);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || port_num < 0 ||
      port_num > 65535) {
    return absl::InvalidArgumentError(fmt::format("bad port in listen address \"{}\"", listen));
  }
  const std::string host_str(host);
  // Accepts the name "localhost", any 127.x.x.x address and the IPv6 loopback; every other host,
  // including other names, is rejected.
  bool loopback = host_str == "localhost";
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host_str.c_str(), &v4) == 1) {
    loopback = (ntohl(v4.s_addr) >> 24) == 127;
  } else if (inet_pton(AF_INET6, host_str.c_str(), &v6) == 1) {
    loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  }
  if (!loopback) {
    return absl::InvalidArgumentError(
        fmt::format("listen address \"{}\" is not a loopback address", listen));
  }
  // ipv6 is true when the host contains ':', which tells address() and Start to put brackets back.
  return SplitAddress{host_str, port_num, host_str.find(':') != std::string::npos};
}

// One object implements both services so they share the counters, settings and records; SinkServer
// owns it through impl_.
struct SinkServer::Impl final : public vexolt::Transfer::Service, public vexolt::HeartBeater::Service {
  explicit Impl(SinkOptions o) : opts(std::move(o)) {}

  SinkOptions opts;
  std::string host;  // as given, without brackets
  bool ipv6 = false;
  // Atomic because port() may be read from other threads while Start stores it.
  std::atomic<int> port{0};

  // Read once at each use, so a change applies to calls that reach that point afterwards.
  std::atomic<int> fail_code{0};
  std::atomic<int64_t> delay_ms{0};
  std::atomic<int64_t> invalid{0};
  std::atomic<int64_t> latency{0};

  std::atomic<int64_t> update_calls{0};
  std::atomic<int64_t> string_update_calls{0};
  std::atomic<int64_t> heartbeat_calls{0};
  std::atomic<int64_t> klog_conf_calls{0};
  std::atomic<int64_t> points{0};
  // Calls that have arrived but not yet finished; KernelLogConf never counts here.
  std::atomic<int64_t> in_progress{0};

  // Serializes Start and Stop, separately from mu so handlers can still progress while Stop waits
  // for them.
  std::mutex lifecycle_mu;  // Start/Stop
  std::unique_ptr<::grpc::Server> server;

  // The counters are atomic but change under mu together with generation, so a waiter holding mu
  // cannot miss an update.
  mutable std::mutex mu;  // everything below
  mutable std::condition_variable cv;
  bool stopping = false;
  // Also bumped in Arrive, so waiters see calls begin as well as end.
  uint64_t generation = 0;  // bumped after every finished call
  std::vector<vexolt::TransferRequest> updates;
  std::vector<vexolt::TransferStringRequest> string_updates;
  std::vector<vexolt::HeartbeatAliveRequest> heartbeats;
  vexolt::KernelLogConfResponse klog_confs;

  // A separate lock, so writing a record line never blocks the counters or waiters.
  std::mutex record_mu;
  std::FILE* record = nullptr;
  // False for stdout, which Stop flushes but never closes.
  bool record_owned = false;

  // Sleeps for the configured delay; ends early when the client gave up or the server stops.
  void Arrive() {
    {
      // Counting the call as in progress before Delay lets a test see it arrive while it is still
      // being held back.
      std::lock_guard lk(mu);
      in_progress.fetch_add(1);
      ++generation;
    }
    cv.notify_all();
  }

  // Waits in slices of at most kDelaySlice because cancellation by the client does not notify cv;
  // Stop does, and the predicate ends the wait at once. A 120 ms delay wakes at about 50, 100 and
  // 120 ms.
  void Delay(::grpc::ServerContext* ctx) {
    const int64_t ms = delay_ms.load();
    if (ms <= 0) return;
    const auto until = std::chrono::steady_clock::now() + Ms(ms);
    std::unique_lock lk(mu);
    while (!stopping && !ctx->IsCancelled()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      cv.wait_until(lk, std::min(until, now + kDelaySlice), [&] { return stopping; });
    }
  }

  // Outcome of a call before its reply is filled: OK, the configured failure, or the stop.
  ::grpc::Status Outcome(::grpc::ServerContext* ctx) {
    {
      // Checked in this order: stopping gives UNAVAILABLE, then a cancelled client gives
      // CANCELLED, then the configured code, which SetFailCode kept within 1..16.
      std::lock_guard lk(mu);
      if (stopping) return {::grpc::StatusCode::UNAVAILABLE, "sink stopping"};
    }
    if (ctx->IsCancelled()) return {::grpc::StatusCode::CANCELLED, "call cancelled"};
    const int code = fail_code.load();
    if (code != 0) {
      return {static_cast<::grpc::StatusCode>(code), fmt::format("sink configured to fail with code {}", code)};
    }
    return ::grpc::Status::OK;
  }

  // Lets Record skip rendering JSON when nothing is recorded; Record checks again under the lock
  // because Stop may close the file in between.
  bool Recording() {
    std::lock_guard lk(record_mu);
    return record != nullptr;
  }

  template <class Render>
  void Record(std::string_view kind, const ::grpc::Status& st, Render render_request) {
    if (!Recording()) return;
    // Rendered outside record_mu so slow serialization does not hold up other calls' writes.
    const std::string request_json = render_request();
    std::lock_guard lk(record_mu);
    if (record == nullptr) return;
    // One JSON line per call, with code as the numeric gRPC code (0 for OK); the flush makes each
    // line visible to a reader at once.
    const std::string line = fmt::format(R"({{"kind":"{}","time":"{}","code":{},"request":{}}})"
                                         "\n",
                                         kind, NowRfc3339(), static_cast<int>(st.error_code()), request_json);
    std::fwrite(line.data(), 1, line.size(), record);
    std::fflush(record);
  }

  // Requests are kept and points counted only for successful calls, but the call counter and the
  // in-progress count change for every call.
  template <class Req>
  void Finish(std::atomic<int64_t>& calls, std::vector<Req>* kept, const Req& req, int64_t n_points,
              bool ok) {
    {
      std::lock_guard lk(mu);
      if (ok && opts.keep_requests && kept != nullptr) kept->push_back(req);
      if (ok) points.fetch_add(n_points);
      calls.fetch_add(1);
      in_progress.fetch_sub(1);
      ++generation;
    }
    cv.notify_all();
  }

  template <class Resp>
  void FillTransferReply(Resp* resp, int64_t n, const std::string& session) {
    const int64_t inv = invalid.load();
    resp->set_total(n);
    resp->set_invalid(inv < 0 ? n : std::min(inv, n));
    resp->set_latency(latency.load());
    resp->set_message("ok");
    resp->set_sessionid(session);
  }

  ::grpc::Status Update(::grpc::ServerContext* ctx, const vexolt::TransferRequest* req,
                        vexolt::TransferResponse* resp) override {
    Arrive();
    Delay(ctx);
    const ::grpc::Status st = Outcome(ctx);
    const int64_t n = req->metricvalues_size();
    if (st.ok()) FillTransferReply(resp, n, req->sessionid());
    Record("Update", st, [&] { return ToJsonWithoutToken(*req); });
    Finish(update_calls, &updates, *req, n, st.ok());
    return st;
  }

  ::grpc::Status StringUpdate(::grpc::ServerContext* ctx, const vexolt::TransferStringRequest* req,
                              vexolt::TransferStringResponse* resp) override {
    Arrive();
    Delay(ctx);
    const ::grpc::Status st = Outcome(ctx);
    const int64_t n = req->metricvalues_size();
    if (st.ok()) FillTransferReply(resp, n, req->sessionid());
    Record("StringUpdate", st, [&] { return ToJsonWithoutToken(*req); });
    // Passes 0 points, so PointsReceived counts only the points of successful Update calls.
    Finish(string_update_calls, &string_updates, *req, 0, st.ok());
    return st;
  }

  ::grpc::Status HeartbeatAlive(::grpc::ServerContext* ctx, const vexolt::HeartbeatAliveRequest* req,
                                vexolt::HeartbeatAliveResponse* resp) override {
    Arrive();
    Delay(ctx);
    const ::grpc::Status st = Outcome(ctx);
    if (st.ok()) {
      resp->set_ip(req->ip());
      resp->set_count(req->count());
      resp->set_timestamp(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
    }
    Record("HeartbeatAlive", st, [&] { return ToJson(*req); });
    Finish(heartbeat_calls, &heartbeats, *req, 0, st.ok());
    return st;
  }

  ::grpc::Status KernelLogConf(::grpc::ServerContext* ctx, const vexolt::KernelLogConfRequest* req,
                               vexolt::KernelLogConfResponse* resp) override {
    // No Arrive or Delay: the call is neither delayed nor counted in progress, but it still
    // honours stopping, cancellation and the fail code.
    const ::grpc::Status st = Outcome(ctx);
    if (st.ok()) {
      // Copied under mu because SetKlogConfs can replace the keywords concurrently.
      std::lock_guard lk(mu);
      *resp = klog_confs;
      resp->set_sessionid(req->sessionid());
    }
    Record("KernelLogConf", st, [&] { return ToJson(*req); });
    {
      std::lock_guard lk(mu);
      // Counted for every outcome, unlike the other calls, which keep requests only on success.
      klog_conf_calls.fetch_add(1);
      ++generation;
    }
    cv.notify_all();
    return st;
  }

  // Waits until pred() holds or the timeout passes; pred runs without the lock held.
  template <class Pred>
  bool WaitUntil(Pred pred, Ms timeout) const {
    // generation is read before pred runs, so a change that lands between pred and the wait still
    // ends the wait; at the deadline pred decides the result.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lk(mu);
    for (;;) {
      const uint64_t seen = generation;
      lk.unlock();
      if (pred()) return true;
      lk.lock();
      if (!cv.wait_until(lk, deadline, [&] { return generation != seen; })) {
        lk.unlock();
        return pred();
      }
    }
  }
};

SinkServer::SinkServer(SinkOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

// Stop returns at once when not running, so destroying an unstarted or already stopped sink is
// harmless.
SinkServer::~SinkServer() { Stop(); }

absl::Status SinkServer::Start() {
  std::lock_guard life(impl_->lifecycle_mu);
  // Only one running server at a time; after Stop resets server, Start may be called again.
  if (impl_->server != nullptr) return absl::FailedPreconditionError("sink already started");
  auto split = SplitLoopbackAddress(impl_->opts.listen);
  if (!split.ok()) return split.status();
  impl_->host = split->host;
  impl_->ipv6 = split->ipv6;

  if (!impl_->opts.record_path.empty()) {
    std::lock_guard lk(impl_->record_mu);
    if (impl_->opts.record_path == "-") {
      impl_->record = stdout;
      impl_->record_owned = false;
    } else {
      // Opened for append, so repeated runs add to the file; "e" asks the C library to set
      // close-on-exec on the descriptor.
      impl_->record = std::fopen(impl_->opts.record_path.c_str(), "ae");
      if (impl_->record == nullptr) {
        return absl::InvalidArgumentError(
            fmt::format("cannot open record file {}", impl_->opts.record_path));
      }
      impl_->record_owned = true;
    }
  }
  {
    std::lock_guard lk(impl_->mu);
    // Cleared so a sink started again after Stop serves calls instead of answering UNAVAILABLE.
    impl_->stopping = false;
  }

  ::grpc::ServerBuilder builder;
  int bound = 0;
  const std::string addr =
      impl_->ipv6 ? fmt::format("[{}]:{}", split->host, split->port) : fmt::format("{}:{}", split->host, split->port);
  // gRPC writes the port it bound into bound, and leaves it 0 if binding failed.
  builder.AddListeningPort(addr, ::grpc::InsecureServerCredentials(), &bound);
  // Two sinks must never share a port silently.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterService(static_cast<vexolt::Transfer::Service*>(impl_.get()));
  builder.RegisterService(static_cast<vexolt::HeartBeater::Service*>(impl_.get()));
  impl_->server = builder.BuildAndStart();
  // On failure the record file opened above is closed and reset, so a later Start can open it
  // again.
  if (impl_->server == nullptr || bound == 0) {
    if (impl_->server != nullptr) impl_->server->Shutdown();
    impl_->server.reset();
    std::lock_guard lk(impl_->record_mu);
    if (impl_->record_owned && impl_->record != nullptr) std::fclose(impl_->record);
    impl_->record = nullptr;
    return absl::UnavailableError(fmt::format("cannot listen on {}", addr));
  }
  impl_->port.store(bound);
  return absl::OkStatus();
}

// Sets stopping and wakes the condition variable so delayed handlers leave Delay and answer
// UNAVAILABLE; calls get kShutdownGrace before being cancelled, and Wait returns only after the
// handlers have finished.
void SinkServer::Stop() {
  std::lock_guard life(impl_->lifecycle_mu);
  if (impl_->server == nullptr) return;
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  impl_->server->Wait();
  impl_->server.reset();
  // The record file is closed only after the server has drained, so no handler is left writing to
  // it.
  std::lock_guard lk(impl_->record_mu);
  if (impl_->record != nullptr) {
    if (impl_->record_owned) {
      std::fclose(impl_->record);
    } else {
      std::fflush(impl_->record);
    }
  }
  impl_->record = nullptr;
}

// 0 until Start binds.
int SinkServer::port() const { return impl_->port.load(); }

// Uses the host as given, so "localhost:0" becomes "localhost:<bound port>".
std::string SinkServer::address() const {
  return impl_->ipv6 ? fmt::format("[{}]:{}", impl_->host, port()) : fmt::format("{}:{}", impl_->host, port());
}

// Clamps to 0..16 (UNAUTHENTICATED): 20 becomes 16, and -3 becomes 0, which means succeed.
void SinkServer::SetFailCode(int grpc_status_code) {
  impl_->fail_code.store(std::clamp(grpc_status_code, 0, static_cast<int>(::grpc::StatusCode::UNAUTHENTICATED)));
}

void SinkServer::SetDelay(std::chrono::milliseconds delay) {
  // E.g. fifteen minutes becomes 600000 ms, and a negative delay becomes 0.
  impl_->delay_ms.store(std::clamp(delay, Ms(0), kMaxDelay).count());
}

// Any negative value is stored as -1, which FillTransferReply reads as "all points".
void SinkServer::SetInvalid(int64_t n) { impl_->invalid.store(n < 0 ? -1 : n); }

void SinkServer::SetLatency(int64_t latency) { impl_->latency.store(latency); }

void SinkServer::SetKlogConfs(const vexolt::KernelLogConfResponse& confs) {
  std::lock_guard lk(impl_->mu);
  impl_->klog_confs = confs;
  // The stored session id is cleared because KernelLogConf sets each caller's own.
  impl_->klog_confs.clear_sessionid();
}

int64_t SinkServer::KlogConfCalls() const { return impl_->klog_conf_calls.load(); }

// True once at least n KernelLogConf calls have ended, whatever their outcome.
bool SinkServer::WaitForKlogConfCalls(int64_t n, std::chrono::milliseconds timeout) const {
  return impl_->WaitUntil([&] { return KlogConfCalls() >= n; }, timeout);
}

int64_t SinkServer::UpdateCalls() const { return impl_->update_calls.load(); }
int64_t SinkServer::StringUpdateCalls() const { return impl_->string_update_calls.load(); }
int64_t SinkServer::HeartbeatCalls() const { return impl_->heartbeat_calls.load(); }
int64_t SinkServer::PointsReceived() const { return impl_->points.load(); }
int64_t SinkServer::CallsInProgress() const { return impl_->in_progress.load(); }

// Copies taken under mu; empty unless keep_requests is set, and only successful calls are kept.
std::vector<vexolt::TransferRequest> SinkServer::UpdateRequests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->updates;
}

std::vector<vexolt::TransferStringRequest> SinkServer::StringUpdateRequests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->string_updates;
}

std::vector<vexolt::HeartbeatAliveRequest> SinkServer::HeartbeatRequests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->heartbeats;
}

// Counts points from successful Update calls only, not StringUpdate.
bool SinkServer::WaitForPoints(int64_t n, std::chrono::milliseconds timeout) const {
  return impl_->WaitUntil([&] { return PointsReceived() >= n; }, timeout);
}

bool SinkServer::WaitForHeartbeats(int64_t n, std::chrono::milliseconds timeout) const {
  return impl_->WaitUntil([&] { return HeartbeatCalls() >= n; }, timeout);
}

bool SinkServer::WaitForUpdateCalls(int64_t n, std::chrono::milliseconds timeout) const {
  return impl_->WaitUntil([&] { return UpdateCalls() >= n; }, timeout);
}

// Waits for calls that have arrived, typically ones still held in Delay; KernelLogConf calls never
// count.
bool SinkServer::WaitForCallsInProgress(int64_t n, std::chrono::milliseconds timeout) const {
  return impl_->WaitUntil([&] { return CallsInProgress() >= n; }, timeout);
}

bool SinkServer::WaitForStringUpdateCalls(int64_t n, std::chrono::milliseconds timeout) const {
  return impl_->WaitUntil([&] { return StringUpdateCalls() >= n; }, timeout);
}

}  // namespace vexolt::sink
