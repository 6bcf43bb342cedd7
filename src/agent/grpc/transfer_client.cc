/*
 * Sends metric batches and pushed requests to the upstream Transfer service and logs each
 * exchange. Every operation resolves a target: transfer.addr or a name-service instance. It then
 * gets a channel (a pooled connection for Update, a fresh DialChannel otherwise), builds a
 * request, logs it in a form that never shows the token, and makes one call with the
 * transfer.timeout deadline. Caller batches are swapped into the request and swapped back by an
 * absl::Cleanup, so points are not copied. ForwardThirdPart holds the path shared by the two
 * pushed-request forwards, which differ only through a ThirdPartKind.
 */
#include "agent/grpc/transfer_client.h"

#include <optional>
#include <utility>

#include <absl/cleanup/cleanup.h>
#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include "agent/config/config.h"
#include "agent/grpc/call.h"
#include "agent/grpc/conn_gauges.h"
#include "agent/grpc/counters.h"
#include "agent/grpc/grpc_cache.h"
#include "agent/grpc/render.h"
#include "agent/grpc/uuid.h"
#include "common/trace.h"
#include "log/log.h"
#include "transfer.grpc.pb.h"
#include "utils/nameservice/name_container.h"

namespace vexolt::grpc {
namespace {

// Error texts returned in statuses and, for pushed requests, also placed in the result's Message.
constexpr const char* kNoMainAddr = "get transfer addr from zk failed";
constexpr const char* kNoGrayAddr = "get UpdateGary addr from zk failed";
constexpr const char* kNoToken = "Third part request token is empty";

std::optional<std::string> InstanceAddr(const nameservice::NameContainer& names, std::string_view name) {
  // Gives no value when the name service has no instance for name; otherwise "ip:port".
  auto ep = names.GetInstance(name);
  if (!ep) return std::nullopt;
  return fmt::format("{}:{}", ep->ip, ep->port);
}

// The main group's target: transfer.addr, else an instance of "transferns".
std::optional<std::string> MainTarget(const config::GlobalConfig& cfg, const nameservice::NameContainer& names) {
  // A configured address wins; the name service is asked only when transfer.addr is empty.
  if (!cfg.Transfer.Addr.empty()) return cfg.Transfer.Addr;
  return InstanceAddr(names, "transferns");
}

// One Transfer.Update on channel with the deadline of transfer.timeout.
::grpc::Status CallUpdate(const std::shared_ptr<::grpc::Channel>& ch, int timeout,
                          const ::vexolt::TransferRequest& req, ::vexolt::TransferResponse* resp,
                          CallCanceller* canceller = nullptr) {
  // A new stub is made on the channel for each call. The canceller goes on to CallWithin; Update
  // and UpdateGary pass canceller_, which CancelCalls cancels.
  return CallWithin(
      timeout, [&](::grpc::ClientContext& ctx) { return ::vexolt::Transfer::NewStub(ch)->Update(&ctx, req, resp); },
      canceller);
}

}  // namespace

TransferClient::TransferClient(const config::ConfigStore& cfg, const nameservice::NameContainer& names,
                               GrpcCache& pool, TransferCounters& counters, ConnGauges& gauges)
    : cfg_(cfg), names_(names), pool_(pool), counters_(counters), gauges_(gauges) {}

absl::Status TransferClient::Update(funcs::Batch& points, int retry) {
  trace::Span span("transfer.Update", "send");
  // An empty batch returns before any config, address or connection is used, so nothing is sent or
  // logged.
  if (points.empty()) return absl::OkStatus();
  // This one config pointer serves target, Ip, token and timeout for the whole call.
  const config::ConfigPtr cfg = cfg_.Get();
  std::optional<std::string> target = MainTarget(*cfg, names_);
  if (!target) {
    log::ERROR("[grpc][Update] get transfer addr from zk failed:");
    return absl::UnavailableError(kNoMainAddr);
  }
  auto borrowed = pool_.GetOneConn(*target);
  if (!borrowed.ok()) {
    log::ERRORF("[grpc][Update] connect to transfer failed, add:{}, error:{}\n", *target,
                ErrText(borrowed.status()));
    return borrowed.status();
  }
  // Handed back to the pool when this scope ends, on every path.
  GrpcConn conn = std::move(borrowed->conn);
  // Logs use the address the pool reports for the connection when it gives one, otherwise the
  // resolved target.
  const std::string& logAddr = borrowed->existedAddr.empty() ? *target : borrowed->existedAddr;
  if (borrowed->isNewCreated) {
    // Only newly created connections count; the gauge is set to the running total.
    counters_.TransferCreateGrpcConnections.fetch_add(1, std::memory_order_relaxed);
    gauges_.SetTransferCreate(counters_.TransferCreateGrpcConnections.load(std::memory_order_relaxed));
  }

  ::vexolt::TransferRequest req;
  req.set_sessionid(NewUUID());
  req.set_ip(cfg->Ip);
  // The points move into the request without a copy. giveBack is declared after req, so it runs
  // before req is destroyed on every return and swaps them back, leaving the caller's batch as it
  // was.
  req.mutable_metricvalues()->Swap(&points);
  absl::Cleanup giveBack = [&] { points.Swap(req.mutable_metricvalues()); };
  // Only the first attempt is logged, so retries of the same batch do not repeat the large request
  // line.
  if (retry == 0) {
    LogRequestText("[grpc][Update] request to transfer: ", logAddr, req);
  }
  // The token is set only after the request line has been logged.
  req.set_token(cfg->Transfer.Token);

  ::vexolt::TransferResponse resp;
  ::grpc::Status st = CallUpdate(conn.C, cfg->Transfer.Timeout, req, &resp, &canceller_);
  if (!st.ok()) {
    absl::Status err = CallError(st);
    log::ERRORF("[grpc][Update] sender to transfer: {} failed: {}", logAddr, ErrText(err));
    return err;
  }
  // Counts the request's points, which are still the batch's points because giveBack has not run
  // yet.
  counters_.TransferSuccessNum.fetch_add(req.metricvalues_size(), std::memory_order_relaxed);
  // Latency comes from the upstream reply, not from timing the call here.
  counters_.TransferCurrentLatency.store(resp.latency(), std::memory_order_relaxed);
  RaiseMax(counters_.TransferMaxLatency, resp.latency());
  // Lazy defers TransferResponseJson until the info line is actually formatted.
  log::INFOF("[grpc][Update] response from transfer: {},body: {}", logAddr,
             Lazy{[&] { return TransferResponseJson(resp); }});
  return absl::OkStatus();
}

absl::Status TransferClient::UpdateGary(funcs::Batch& points) {
  trace::Span span("transfer.UpdateGary", "send");
  const config::ConfigPtr cfg = cfg_.Get();
  std::optional<std::string> target = InstanceAddr(names_, "transfergray");
  if (!target) {
    log::ERROR("[grpc][UpdateGary] get transfer addr from zk failed:");
    return absl::UnavailableError(kNoGrayAddr);
  }
  // A channel is dialled for this call alone rather than taken from the pool. There is no
  // empty-batch check, and no counters are updated for the gray group.
  auto ch = DialChannel(*target);
  if (!ch.ok()) {
    log::ERRORF("[grpc][UpdateGary] connection to transfer {} failed: {}", *target, ErrText(ch.status()));
    return ch.status();
  }
  ::vexolt::TransferRequest req;
  req.set_sessionid(NewUUID());
  req.set_ip(cfg->Ip);
  req.mutable_metricvalues()->Swap(&points);
  absl::Cleanup giveBack = [&] { points.Swap(req.mutable_metricvalues()); };
  // Logged on every call, since UpdateGary has no retry number.
  LogRequestText("[grpc][UpdateGary] request to transfer: ", *target, req);
  req.set_token(cfg->Transfer.Token);

  ::vexolt::TransferResponse resp;
  ::grpc::Status st = CallUpdate(*ch, cfg->Transfer.Timeout, req, &resp, &canceller_);
  if (!st.ok()) {
    absl::Status err = CallError(st);
    log::ERRORF("[grpc][UpdateGary] sender to transfer: {} failed: {}", *target, ErrText(err));
    return err;
  }
  log::INFOF("[grpc][UpdateGary] response from transfer: {},body: {}", *target,
             Lazy{[&] { return TransferResponseJson(resp); }});
  return absl::OkStatus();
}

absl::Status TransferClient::StringUpdate(StringBatch& points) {
  const config::ConfigPtr cfg = cfg_.Get();
  std::optional<std::string> target = MainTarget(*cfg, names_);
  if (!target) {
    log::ERROR("[grpc][StringUpdate] get transfer addr from zk failed:");
    return absl::UnavailableError(kNoMainAddr);
  }
  auto ch = DialChannel(*target);
  if (!ch.ok()) {
    log::ERRORF("[grpc][StringUpdate] connection to transfer {} failed: {}", *target, ErrText(ch.status()));
    return ch.status();
  }
  ::vexolt::TransferStringRequest req;
  req.set_sessionid(NewUUID());
  req.set_ip(cfg->Ip);
  req.mutable_metricvalues()->Swap(&points);
  absl::Cleanup giveBack = [&] { points.Swap(req.mutable_metricvalues()); };
  // Here the token is set before logging, but formatTransferStringRequest never writes it.
  req.set_token(cfg->Transfer.Token);
  log::INFOF("[grpc][StringUpdate] request to transfer: {},body: {}", *target,
             Lazy{[&] { return formatTransferStringRequest(req); }});

  ::vexolt::TransferStringResponse resp;
  ::grpc::Status st = CallWithin(cfg->Transfer.Timeout, [&](::grpc::ClientContext& ctx) {
    // Made through CallWithin without a canceller, so CancelCalls does not reach this call.
    return ::vexolt::Transfer::NewStub(*ch)->StringUpdate(&ctx, req, &resp);
  });
  if (!st.ok()) {
    absl::Status err = CallError(st);
    log::ERRORF("[grpc][StringUpdate] sender to transfer: {} failed: {}", *target, ErrText(err));
    return err;
  }
  log::INFOF("[grpc][StringUpdate] response from transfer: {},body: {}", *target,
             Lazy{[&] { return TransferStringResponseJson(resp); }});
  return absl::OkStatus();
}

namespace {

// What differs between the main and the gray forwarding of a pushed request.
struct ThirdPartKind {
  const char* tag;             // log prefix
  const char* requestPrefix;   // start of the request line
  const char* noAddrOperand;   // operand logged when no target is found
  const char* noAddrError;     // error returned then
  // Main results use "SessionId", gray ones "SessionID".
  const char* sessionKey;      // "SessionId" / "SessionID"
  // Gray results differ in four ways: no RetCode, Invalid instead of Valid as the starting key, no
  // message for an empty request, and resp.total() in the full-rejection message.
  bool gray;
  // The group's counters: successful points, invalid points, latest reply latency and highest
  // reply latency.
  std::atomic<int64_t>& successNum;
  std::atomic<int64_t>& invalidPoints;
  std::atomic<int64_t>& currentLatency;
  std::atomic<int64_t>& maxLatency;
};

void SetRetCode(const ThirdPartKind& k, nlohmann::ordered_json& r, int code) {
  if (!k.gray) r["RetCode"] = code;
}

ThirdPartResult ForwardThirdPart(const ThirdPartKind& k, const config::GlobalConfig& cfg,
                                 std::optional<std::string> target, ::vexolt::TransferRequest& req, int retry) {
  ThirdPartResult out;
  auto& r = out.reponse;
  const int64_t n = req.metricvalues_size();
  r["Total"] = n;
  // Main results start with Valid at 0, gray ones with Invalid at 0. ordered_json keeps a key's
  // first position when it is overwritten later.
  r[k.gray ? "Invalid" : "Valid"] = 0;
  // Read before an empty session id is filled in below, so such a result shows an empty id.
  r[k.sessionKey] = req.sessionid();
  // An empty request returns an ok status without dialling; the callers do not even resolve a
  // target for it.
  if (n == 0) {
    if (!k.gray) {
      r["Message"] = "empty point";
      SetRetCode(k, r, kRetEmptyPoint);
    }
    return out;
  }
  if (!target) {
    log::ERROR(k.noAddrOperand);
    r["Message"] = kNoMainAddr;
    SetRetCode(k, r, kRetNoAddr);
    out.err = absl::UnavailableError(k.noAddrError);
    return out;
  }
  auto ch = DialChannel(*target);
  if (!ch.ok()) {
    log::ERRORF("[grpc][{}] connection to transfer {} failed: {}", k.tag, *target, ErrText(ch.status()));
    r["Message"] = std::string(ErrText(ch.status()));
    SetRetCode(k, r, kRetDial);
    out.err = ch.status();
    return out;
  }
  // Filled in the caller's req itself, so the values stay set after the call.
  if (req.ip().empty()) req.set_ip(cfg.Ip);
  if (req.sessionid().empty()) req.set_sessionid(NewUUID());
  // Checked after dialling. A request without its own token is refused; the configured token is
  // not used here.
  if (req.token().empty()) {
    log::ERRORF("[grpc][{}] Third part request token is empty", k.tag);
    r["Message"] = kNoToken;
    SetRetCode(k, r, kRetNoToken);
    out.err = absl::InvalidArgumentError(kNoToken);
    return out;
  }
  if (retry == 0) {
    // The caller's token stays out of the line: the text form never shows it.
    LogRequestText(k.requestPrefix, *target, req);
  }
  ::vexolt::TransferResponse resp;
  ::grpc::Status st = CallUpdate(*ch, cfg.Transfer.Timeout, req, &resp);
  if (!st.ok()) {
    out.err = CallError(st);
    log::ERRORF("[grpc][{}] sender to transfer: {} failed: {}", k.tag, *target, ErrText(out.err));
    r["Message"] = std::string(ErrText(out.err));
    SetRetCode(k, r, kRetCall);
    return out;
  }
  // Success counts all n sent points, including those the reply then reports invalid.
  k.successNum.fetch_add(n, std::memory_order_relaxed);
  k.currentLatency.store(resp.latency(), std::memory_order_relaxed);
  RaiseMax(k.maxLatency, resp.latency());
  log::INFOF("[grpc][{}] response from transfer: {},body: {}", k.tag, *target,
             Lazy{[&] { return TransferResponseJson(resp); }});

  // The reply's invalid count decides the outcome. Below 1, all n points are valid. From n up, the
  // whole request fails. In between, it is a partial success with an ok status. For example, n=5
  // with invalid=2 gives Valid 3 and no error, while invalid=5 or 7 gives an InvalidArgument
  // error.
  const int64_t invalid = resp.invalid();
  if (invalid < 1) {
    // For gray results Valid is a new key after Invalid; for main ones it replaces the leading 0.
    r["Valid"] = n;
    return out;
  }
  // Holds the latest rejected count, stored only when some points were rejected.
  k.invalidPoints.store(invalid, std::memory_order_relaxed);
  r["Invalid"] = invalid;
  // A reply that claims more rejected points than were sent is a full rejection too.
  if (invalid >= n) {
    // The message uses the reply's total for gray and the sent count n for main.
    std::string msg = k.gray ? fmt::format("points total:{},invalid num:{}", resp.total(), invalid)
                             : fmt::format("points total:{},invalid num:{}", n, invalid);
    r["Message"] = msg;
    SetRetCode(k, r, kRetAllInvalid);
    out.err = absl::InvalidArgumentError(msg);
    return out;
  }
  // Partial rejection: Valid is what remains of n, and out.err stays ok.
  r["Valid"] = n - invalid;
  r["Message"] = fmt::format("points total:{},invalid num:{}", resp.total(), invalid);
  return out;
}

}  // namespace

ThirdPartResult TransferClient::ThirdPartUpload(::vexolt::TransferRequest& req, int retry) {
  const config::ConfigPtr cfg = cfg_.Get();
  // Main kind: results keyed "SessionId" and carrying RetCode, counted into the ThirdPart
  // counters.
  ThirdPartKind k{"ThirdPartUpdate",
                  "[grpc][ThirdPartUpdate] request to transfer: ",
                  "[grpc][ThirdPartUpdate] get transfer addr from zk failed:",
                  kNoMainAddr,
                  "SessionId",
                  false,
                  counters_.ThirdPartSuccessNum,
                  counters_.ThirdPartInvalidPoints,
                  counters_.ThirdPartCurrentLatency,
                  counters_.ThirdPartMaxLatency};
  std::optional<std::string> target;
  // The target is resolved only for a non-empty request, so an empty one never logs a missing
  // address.
  if (req.metricvalues_size() > 0) target = MainTarget(*cfg, names_);
  return ForwardThirdPart(k, *cfg, std::move(target), req, retry);
}

ThirdPartResult TransferClient::ThirdPartGaryUpload(::vexolt::TransferRequest& req, int retry) {
  const config::ConfigPtr cfg = cfg_.Get();
  // Gray kind: "SessionID" key, no RetCode, counted into the ThirdPartGray counters.
  ThirdPartKind k{"ThirdPartGaryUpload",
                  "[grpc][ThirdPartGaryUpload] request to transfer: ",
                  "[grpc][ThirdPartGaryUpload] get transfer addr from zk failed",
                  kNoGrayAddr,
                  "SessionID",
                  true,
                  counters_.ThirdPartGraySuccessNum,
                  counters_.ThirdPartGrayInvalidPoints,
                  counters_.ThirdPartGrayCurrentLatency,
                  counters_.ThirdPartGrayMaxLatency};
  std::optional<std::string> target;
  if (req.metricvalues_size() > 0) target = InstanceAddr(names_, "transfergray");
  return ForwardThirdPart(k, *cfg, std::move(target), req, retry);
}

}  // namespace vexolt::grpc
