/*
 * Sends one HeartbeatAlive call to the hbs instance chosen by the pool, over a borrowed connection
 * that returns to the pool when conn goes out of scope. A failure to get a connection and a failed
 * call are each logged at ERROR and returned as a status. A reply is logged at INFO and returned.
 */
#include "agent/grpc/heartbeat_alive.h"

#include <grpcpp/client_context.h>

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

HbsClient::HbsClient(const config::ConfigStore& cfg, GrpcCache& hbsPool, TransferCounters& counters,
                     ConnGauges& gauges, common::Clock& clock)
    : cfg_(cfg), pool_(hbsPool), counters_(counters), gauges_(gauges), clock_(clock) {}

absl::StatusOr<::vexolt::HeartbeatAliveResponse> HbsClient::MineHeartbeatAlive(int64_t count) {
  BorrowedHbsConn borrowed = pool_.GetOneHbsConn();
  if (!borrowed.status.ok()) {
    log::ERRORF("[grpc][MineHeartbeatAlive] connect to hbs failed, add:{}, error:{}\n", borrowed.addr,
                ErrText(borrowed.status));
    return borrowed.status;
  }
  // Handed back to the pool when this scope ends, on every path.
  GrpcConn conn = std::move(borrowed.conn);
  // Only a newly dialled connection is counted; a reused one leaves both the counter and the gauge
  // unchanged.
  if (borrowed.isNewCreated) {
    counters_.HbsCreateGrpcConnections.fetch_add(1, std::memory_order_relaxed);
    // The gauge is set to the counter's running total rather than incremented.
    gauges_.SetHbsCreate(counters_.HbsCreateGrpcConnections.load(std::memory_order_relaxed));
  }
  const config::ConfigPtr cfg = cfg_.Get();
  ::vexolt::HeartbeatAliveRequest req;
  req.set_ip(cfg->Ip);
  // Each call carries a fresh session id.
  req.set_sessionid(NewUUID());
  req.set_timestamp(clock_.NowUnix());
  req.set_count(count);
  log::DEBUGF("[grpc][MineHeartbeatAlive] request to hbs {},body: {}", conn.addr,
              Lazy{[&] { return HeartbeatAliveRequestJson(req); }});

  ::vexolt::HeartbeatAliveResponse resp;
  ::grpc::Status st = CallWithin(cfg->Heartbeat.Timeout, [&](::grpc::ClientContext& ctx) {
    return ::vexolt::HeartBeater::NewStub(conn.C)->HeartbeatAlive(&ctx, req, &resp);
  });
  if (!st.ok()) {
    absl::Status err = CallError(st);
    log::ERRORF("[grpc][MineHeartbeatAlive]get response from hbs {} failed: {}", conn.addr, ErrText(err));
    return err;
  }
  log::INFOF("[grpc][MineHeartbeatAlive] response from hbs {},body: {}", conn.addr,
             Lazy{[&] { return HeartbeatAliveResponseJson(resp); }});
  return resp;
}

}  // namespace vexolt::grpc
