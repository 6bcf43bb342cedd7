/*
 * Fetches the kernel-log configuration from the hbs instance chosen by the pool, using the same
 * borrow, count, call and log steps as the heartbeat call. Its logging is at DEBUG only, and a
 * call failure is returned with the hbs address in its message so that the caller's log names the
 * instance.
 */
#include "agent/grpc/klog_conf.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/client_context.h>

#include <string>

#include "agent/config/config.h"
#include "agent/grpc/call.h"
#include "agent/grpc/conn_gauges.h"
#include "agent/grpc/counters.h"
#include "agent/grpc/grpc_cache.h"
#include "agent/grpc/render.h"
#include "agent/grpc/uuid.h"
#include "common/clock.h"
#include "log/log.h"
#include "transfer.grpc.pb.h"

namespace vexolt::grpc {
namespace {

// Renders a message as JSON that keeps the field names as written in the .proto instead of
// lowerCamelCase. A failed conversion yields the text "null".
std::string MessageJson(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  if (!google::protobuf::util::MessageToJsonString(m, &out, opts).ok()) out = "null";
  return out;
}

}  // namespace

KlogConfClient::KlogConfClient(const config::ConfigStore& cfg, GrpcCache& hbsPool, TransferCounters& counters,
                               ConnGauges& gauges, common::Clock& clock)
    : cfg_(cfg), pool_(hbsPool), counters_(counters), gauges_(gauges), clock_(clock) {}

absl::StatusOr<::vexolt::KernelLogConfResponse> KlogConfClient::KernelLogConf() {
  BorrowedHbsConn borrowed = pool_.GetOneHbsConn();
  if (!borrowed.status.ok()) {
    log::DEBUGF("[grpc][KernelLogConf] connect to hbs failed, add:{}, error:{}", borrowed.addr,
                ErrText(borrowed.status));
    return borrowed.status;
  }
  // Handed back to the pool when this scope ends, on every path.
  GrpcConn conn = std::move(borrowed.conn);
  // Only a newly dialled connection counts toward the hbs creation counter and its gauge.
  if (borrowed.isNewCreated) {
    counters_.HbsCreateGrpcConnections.fetch_add(1, std::memory_order_relaxed);
    gauges_.SetHbsCreate(counters_.HbsCreateGrpcConnections.load(std::memory_order_relaxed));
  }
  const config::ConfigPtr cfg = cfg_.Get();
  ::vexolt::KernelLogConfRequest req;
  req.set_ip(cfg->Ip);
  req.set_sessionid(NewUUID());
  req.set_timestamp(clock_.NowUnix());
  log::DEBUGF("[grpc][KernelLogConf] request to hbs {},body: {}", conn.addr, Lazy{[&] { return MessageJson(req); }});

  ::vexolt::KernelLogConfResponse resp;
  ::grpc::Status st = CallWithin(cfg->Heartbeat.Timeout, [&](::grpc::ClientContext& ctx) {
    return ::vexolt::HeartBeater::NewStub(conn.C)->KernelLogConf(&ctx, req, &resp);
  });
  if (!st.ok()) {
    absl::Status err = CallError(st);
    log::DEBUGF("[grpc][KernelLogConf] get response from hbs {} failed: {}", conn.addr, ErrText(err));
    return absl::Status(err.code(), fmt::format("hbs {}: {}", conn.addr, ErrText(err)));
  }
  log::DEBUGF("[grpc][KernelLogConf] response from hbs {},body: {}", conn.addr,
              Lazy{[&] { return MessageJson(resp); }});
  return resp;
}

}  // namespace vexolt::grpc
