/*
 * Exercises TransferClient against in-process sink servers: a main upstream (sink) and a gray one
 * (gray), both started by ClientEnv. The target is either set directly as transfer.addr or
 * published as name-service instances through SetInstances. Each test drives one client path (the
 * pooled Update, the direct UpdateGary and StringUpdate, ThirdPartUpload and ThirdPartGaryUpload).
 * It then checks what the sink received, the shared counters and gauges, the connection pool and
 * the captured logs, including that no token text is ever logged. A table-driven suite pins the
 * exact JSON result object of each third-party outcome.
 */
#include "agent/grpc/transfer_client.h"

#include <memory>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <absl/strings/match.h>
#include <re2/re2.h>

#include "agent/grpc/call.h"
#include "agent/grpc/grpc_test_env.h"
#include "agent/grpc/render.h"
#include "sink/sink_server.h"
#include "transfer.grpc.pb.h"

namespace vexolt::grpc {
namespace {

using testenv::CountOf;
using testenv::SetInstances;

// Canonical lower-case version 4 UUID: the third group must start with 4 and the fourth with 8, 9,
// a or b. The tests use it to prove a session id was generated rather than copied.
constexpr const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Points that differ only in tag, value and timestamp: point i carries cpu=cpu{i}, value i+0.5 and
// timestamp base+i, so Points(3) has values 0.5, 1.5 and 2.5.
funcs::Batch Points(int n) {
  funcs::Batch b;
  for (int i = 0; i < n; ++i) {
    auto* p = b.Add();
    p->set_metric("sys.host.cpu.usage");
    p->set_endpoint(testenv::kAgentIp);
    p->set_tags(fmt::format("cpu=cpu{}", i));
    p->set_value(i + 0.5);
    p->set_timestamp(1700000000 + i);
    p->set_metrictype("gauge");
    p->set_frequency(10);
  }
  return b;
}

// Wraps the batch in an otherwise empty TransferRequest. Comparing these bytes before and after a
// call proves the call left the batch unchanged. Comparing them with a received request whose
// session id, ip and token are cleared proves only those fields were added.
std::string Serialized(const funcs::Batch& b) {
  ::vexolt::TransferRequest r;
  *r.mutable_metricvalues() = b;
  return r.SerializeAsString();
}

// The client is built from the base Env's config store, name service, pool, counters and gauges,
// so it sees every later cfg.Update. EXPECT rather than ASSERT lets a test go on to report its own
// failures if a server does not start.
struct ClientEnv : testenv::Env {
  explicit ClientEnv(config::GlobalConfig c = testenv::BaseConfig()) : Env(std::move(c)) {
    EXPECT_TRUE(sink.Start().ok());
    EXPECT_TRUE(gray.Start().ok());
  }
  // With transfer.addr left unset, Update resolves its target from the name service's transferns
  // instances instead (see UpdateUsesNameServiceAndReportsFailures).
  void UseAddr(const std::string& addr) {
    cfg.Update([&](config::GlobalConfig& c) { c.Transfer.Addr = addr; });
  }
  sink::SinkServer sink;
  sink::SinkServer gray;
  TransferClient client{cfg, names, pool, counters, gauges};
};

// Two pooled calls with different sink latencies: the counters must show the second latency as
// current and the first as the maximum.
TEST(TransferClientTest, UpdateSendsThroughPoolAndCounts) {
  ClientEnv env;
  env.UseAddr(env.sink.address());  // no name-service lookup at all
  env.sink.SetLatency(40);
  funcs::Batch batch = Points(3);
  const std::string before = Serialized(batch);
  ASSERT_TRUE(env.client.Update(batch, 0).ok());
  EXPECT_EQ(Serialized(batch), before);  // lent, unchanged
  env.sink.SetLatency(15);
  // Retry number 1 rather than 0: the log checks below show that only the first attempt logs its
  // request.
  ASSERT_TRUE(env.client.Update(batch, 1).ok());
  EXPECT_EQ(Serialized(batch), before);

  const auto reqs = env.sink.UpdateRequests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_TRUE(RE2::FullMatch(r.sessionid(), kUuid)) << r.sessionid();
    EXPECT_EQ(r.ip(), testenv::kAgentIp);
    EXPECT_EQ(r.token(), testenv::kToken);
    ::vexolt::TransferRequest sent = r;
    sent.clear_sessionid();
    sent.clear_ip();
    sent.clear_token();
    EXPECT_EQ(sent.SerializeAsString(), before);
  }
  EXPECT_NE(reqs[0].sessionid(), reqs[1].sessionid());
  // Success counts points, not calls: 3 points in each of 2 calls gives 6.
  EXPECT_EQ(env.counters.TransferSuccessNum.load(), 6);
  EXPECT_EQ(env.counters.TransferCurrentLatency.load(), 15);
  EXPECT_EQ(env.counters.TransferMaxLatency.load(), 40);
  EXPECT_EQ(env.counters.TransferCreateGrpcConnections.load(), 1);  // the second call reused it
  EXPECT_EQ(env.Gauge("transfer_connections_create", "TransferCreate"), 1);
  EXPECT_EQ(env.pool.GetConnNums(), (std::map<std::string, int64_t>{{env.sink.address(), 1}}));

  const std::string logs = env.Logs();
  const std::string addr = env.sink.address();
  EXPECT_EQ(logs.find(testenv::kToken), std::string::npos);
  EXPECT_EQ(logs.find("shortname"), std::string::npos) << logs;  // no lookup
  ::vexolt::TransferRequest shown = reqs[0];
  shown.clear_token();
  // The request log renders the first request with its token cleared, using TransferRequestText,
  // and names the target address.
  EXPECT_EQ(CountOf(logs, fmt::format("[grpc][Update] request to transfer: {},body: {}", addr,
                                      TransferRequestText(shown))),
            1u)
      << logs;
  EXPECT_EQ(CountOf(logs, "[grpc][Update] request to transfer:"), 1u);  // retry 1 logs no request
  // Only the first response carries Latency 40, so this exact text is found once, while both
  // responses match the shorter prefix below.
  EXPECT_EQ(CountOf(logs, fmt::format("[grpc][Update] response from transfer: {},body: "
                                      "{{\"Total\":3,\"Invalid\":0,\"Latency\":40,\"Message\":",
                                      addr)),
            1u);
  EXPECT_EQ(CountOf(logs, "[grpc][Update] response from transfer:"), 2u);
}

TEST(TransferClientTest, UpdateWithEmptyBatchTouchesNothing) {
  config::GlobalConfig c = testenv::BaseConfig();  // no transfer.addr, no instances
  ClientEnv env(c);
  funcs::Batch empty;
  // Succeeds although neither an address nor instances exist, so an empty batch returns before any
  // lookup, pool access or logging.
  EXPECT_TRUE(env.client.Update(empty, 0).ok());
  EXPECT_TRUE(env.pool.GetConnNums().empty());
  EXPECT_EQ(env.Logs(), "");
}

TEST(TransferClientTest, UpdateUsesNameServiceAndReportsFailures) {
  ClientEnv env;
  funcs::Batch batch = Points(2);
  const std::string before = Serialized(batch);
  // No transfer.addr and no transferns instances: the lookup fails and the message is returned as
  // the status.
  auto st = env.client.Update(batch, 0);
  EXPECT_EQ(st.message(), "get transfer addr from zk failed");

  SetInstances(env.names, "transferns", {env.sink.address()});
  ASSERT_TRUE(env.client.Update(batch, 0).ok());
  EXPECT_EQ(env.sink.PointsReceived(), 2);

  env.sink.SetFailCode(14);  // UNAVAILABLE
  // With the sink failing, the status keeps the gRPC code, and the message takes the "rpc error:
  // code = ... desc = ..." form.
  st = env.client.Update(batch, 2);
  EXPECT_EQ(st.code(), absl::StatusCode::kUnavailable);
  EXPECT_TRUE(absl::StartsWith(st.message(), "rpc error: code = Unavailable desc = ")) << st;
  EXPECT_EQ(Serialized(batch), before);
  // Still 2, from the one successful call; the failed call adds nothing.
  EXPECT_EQ(env.counters.TransferSuccessNum.load(), 2);
  EXPECT_EQ(env.pool.GetConnNums(), (std::map<std::string, int64_t>{{env.sink.address(), 1}}));  // handed back

  const std::string logs = env.Logs();
  // The lookup-failure log line ends with a colon and a newline.
  EXPECT_EQ(CountOf(logs, "[grpc][Update] get transfer addr from zk failed:\n"), 1u) << logs;
  EXPECT_EQ(CountOf(logs, fmt::format("[grpc][Update] sender to transfer: {} failed: {}", env.sink.address(),
                                      ErrText(st))),
            1u);
}

TEST(TransferClientTest, UpstreamDownFailsWithinDeadline) {
  ClientEnv env;
  // FreePort gives a local port with no listener, so every call to it fails to connect.
  const std::string down = fmt::format("127.0.0.1:{}", vexolt::testing::FreePort());
  env.UseAddr(down);
  funcs::Batch batch = Points(1);
  auto st = env.client.Update(batch, 0);
  EXPECT_FALSE(st.ok());
  SetInstances(env.names, "transfergray", {down});
  EXPECT_FALSE(env.client.UpdateGary(batch).ok());
  ::vexolt::TransferRequest req;
  *req.mutable_metricvalues() = batch;
  req.set_token("t");
  auto r = env.client.ThirdPartUpload(req, 0);
  // A call that cannot reach the upstream reports kRetCall, the same RetCode as the table's
  // CallFails row.
  EXPECT_EQ(r.reponse["RetCode"], kRetCall);
  // A zero deadline fails at once, also against a live server.
  env.UseAddr(env.sink.address());
  env.cfg.Update([](config::GlobalConfig& c) { c.Transfer.Timeout = 0; });
  st = env.client.Update(batch, 0);
  EXPECT_EQ(st.code(), absl::StatusCode::kDeadlineExceeded) << st;
  // No call in this test succeeded, so the success counter stays at zero.
  EXPECT_EQ(env.counters.TransferSuccessNum.load(), 0);
}

TEST(TransferClientTest, UpdateGaryAndStringUpdateDialDirectly) {
  ClientEnv env;
  env.UseAddr(env.sink.address());
  funcs::Batch empty;
  auto st = env.client.UpdateGary(empty);
  // UpdateGary reads only the transfergray instances and ignores transfer.addr, so it fails here
  // although the sink is configured. The status text names UpdateGary, while the log line checked
  // below does not.
  EXPECT_EQ(st.message(), "get UpdateGary addr from zk failed");
  SetInstances(env.names, "transfergray", {env.gray.address()});
  ASSERT_TRUE(env.client.UpdateGary(empty).ok());  // an empty batch is still sent
  funcs::Batch batch = Points(2);
  ASSERT_TRUE(env.client.UpdateGary(batch).ok());
  EXPECT_EQ(env.gray.UpdateCalls(), 2);
  EXPECT_EQ(env.gray.UpdateRequests().back().token(), testenv::kToken);
  // The sink at transfer.addr got no Update, which confirms that the gray path never used it.
  EXPECT_EQ(env.sink.UpdateCalls(), 0);
  EXPECT_EQ(batch.size(), 2);

  StringBatch sb;
  auto* p = sb.Add();
  p->set_metric("app.qps");
  p->set_value("12<3>");
  p->set_timestamp(5);
  // StringUpdate dials transfer.addr directly, and the angle brackets in the value must reach the
  // sink unchanged.
  ASSERT_TRUE(env.client.StringUpdate(sb).ok());
  EXPECT_EQ(sb.size(), 1);
  ASSERT_EQ(env.sink.StringUpdateCalls(), 1);
  const auto sreq = env.sink.StringUpdateRequests().at(0);
  EXPECT_EQ(sreq.token(), testenv::kToken);
  EXPECT_EQ(sreq.metricvalues(0).value(), "12<3>");

  // Direct calls leave nothing in the pool and change no counter.
  EXPECT_TRUE(env.pool.GetConnNums().empty());
  EXPECT_EQ(env.counters.TransferSuccessNum.load(), 0);
  EXPECT_EQ(env.counters.TransferCreateGrpcConnections.load(), 0);
  const std::string logs = env.Logs();
  EXPECT_EQ(logs.find(testenv::kToken), std::string::npos);
  EXPECT_EQ(CountOf(logs, "[grpc][UpdateGary] get transfer addr from zk failed:\n"), 1u);
  // Both UpdateGary calls log their request, one for the empty batch and one for the two points.
  EXPECT_EQ(CountOf(logs, fmt::format("[grpc][UpdateGary] request to transfer: {},body: ", env.gray.address())),
            2u);
  EXPECT_EQ(CountOf(logs, fmt::format("[grpc][StringUpdate] request to transfer: {},body: {}", env.sink.address(),
                                      formatTransferStringRequest(sreq))),
            1u)
      << logs;
  EXPECT_EQ(CountOf(logs, "\"value\":\"12\\u003c3\\u003e\""), 1u);
  EXPECT_EQ(CountOf(logs, "[grpc][StringUpdate] response from transfer: "), 1u);
}

// One third-party outcome. gray selects the gray upstream and ThirdPartGaryUpload. withTarget
// publishes that upstream's instances. failCode and invalid configure the sink; the -1 rows expect
// every point rejected. wantErr and wantJson give the expected error state and result object.
struct ThirdPartCase {
  const char* name;
  bool gray;
  int points;
  const char* token;
  bool withTarget;
  int failCode;
  int64_t invalid;  // sink setting
  bool wantErr;
  const char* wantJson;  // result object; "@" stands for the session id given
};

class ThirdPartTest : public ::testing::TestWithParam<ThirdPartCase> {};

TEST_P(ThirdPartTest, ResultObjectAndError) {
  const ThirdPartCase& c = GetParam();
  ClientEnv env;
  // The gray cases use the gray server and the transfergray name; the others use the sink and
  // transferns.
  sink::SinkServer& up = c.gray ? env.gray : env.sink;
  if (c.withTarget) {
    SetInstances(env.names, c.gray ? "transfergray" : "transferns", {up.address()});
  }
  up.SetFailCode(c.failCode);
  up.SetInvalid(c.invalid);
  ::vexolt::TransferRequest req;
  *req.mutable_metricvalues() = Points(c.points);
  req.set_sessionid("caller-session");
  req.set_token(c.token);
  ThirdPartResult r = c.gray ? env.client.ThirdPartGaryUpload(req, 0) : env.client.ThirdPartUpload(req, 0);
  EXPECT_EQ(!r.err.ok(), c.wantErr) << r.err;
  std::string want = c.wantJson;
  // Both sides are parsed as JSON, so key order in the expected text does not matter.
  EXPECT_EQ(nlohmann::json::parse(want), nlohmann::json(r.reponse)) << r.reponse.dump();
  if (c.wantErr) {
    // The error reads as "Message", except for the gray group's missing target.
    EXPECT_EQ(ErrText(r.err), c.gray && !c.withTarget ? "get UpdateGary addr from zk failed"
                                                      : r.reponse["Message"].get<std::string>());
  }
  const std::string logs = env.Logs();
  // With an empty token the search uses a control byte instead, because find of an empty string
  // always matches at position 0.
  EXPECT_EQ(logs.find(c.token[0] ? c.token : "\x01"), std::string::npos);
}

// The main group's result has "SessionId", always has "Valid", has "Invalid" only when nonzero and
// has "RetCode" on every non-success. The gray group's result has "SessionID", always has
// "Invalid", has no "RetCode" and has "Valid" only once the upstream answered. NoTarget has an
// empty token yet reports the lookup failure, so the target is resolved before the token is
// checked. Valid is Total minus Invalid, so SomeRejected gives 5-2=3.
INSTANTIATE_TEST_SUITE_P(
    Table, ThirdPartTest,
    ::testing::Values(
        ThirdPartCase{"EmptyPoint", false, 0, "tok-123", true, 0, 0, false,
                      R"({"Total":0,"Valid":0,"SessionId":"caller-session","Message":"empty point","RetCode":110104})"},
        ThirdPartCase{"NoTarget", false, 2, "", false, 0, 0, true,
                      R"({"Total":2,"Valid":0,"SessionId":"caller-session",)"
                      R"("Message":"get transfer addr from zk failed","RetCode":110105})"},
        ThirdPartCase{"NoToken", false, 2, "", true, 0, 0, true,
                      R"({"Total":2,"Valid":0,"SessionId":"caller-session",)"
                      R"("Message":"Third part request token is empty","RetCode":110107})"},
        ThirdPartCase{"CallFails", false, 2, "tok-123", true, 9, 0, true,
                      R"({"Total":2,"Valid":0,"SessionId":"caller-session",)"
                      R"("Message":"rpc error: code = FailedPrecondition desc = sink configured to fail with code 9","RetCode":110108})"},
        ThirdPartCase{"AllRejected", false, 3, "tok-123", true, 0, -1, true,
                      R"({"Total":3,"Valid":0,"Invalid":3,"SessionId":"caller-session",)"
                      R"("Message":"points total:3,invalid num:3","RetCode":110109})"},
        ThirdPartCase{"SomeRejected", false, 5, "tok-123", true, 0, 2, false,
                      R"({"Total":5,"Valid":3,"Invalid":2,"SessionId":"caller-session",)"
                      R"("Message":"points total:5,invalid num:2"})"},
        ThirdPartCase{"AllAccepted", false, 4, "tok-123", true, 0, 0, false,
                      R"({"Total":4,"Valid":4,"SessionId":"caller-session"})"},
        ThirdPartCase{"GrayEmptyPoint", true, 0, "tok-123", true, 0, 0, false,
                      R"({"Total":0,"Invalid":0,"SessionID":"caller-session"})"},
        ThirdPartCase{"GrayNoTarget", true, 2, "tok-123", false, 0, 0, true,
                      R"({"Total":2,"Invalid":0,"SessionID":"caller-session",)"
                      R"("Message":"get transfer addr from zk failed"})"},
        ThirdPartCase{"GrayNoToken", true, 2, "", true, 0, 0, true,
                      R"({"Total":2,"Invalid":0,"SessionID":"caller-session",)"
                      R"("Message":"Third part request token is empty"})"},
        ThirdPartCase{"GrayCallFails", true, 1, "tok-123", true, 14, 0, true,
                      R"({"Total":1,"Invalid":0,"SessionID":"caller-session",)"
                      R"("Message":"rpc error: code = Unavailable desc = sink configured to fail with code 14"})"},
        ThirdPartCase{"GrayAllRejected", true, 3, "tok-123", true, 0, -1, true,
                      R"({"Total":3,"Invalid":3,"SessionID":"caller-session",)"
                      R"("Message":"points total:3,invalid num:3"})"},
        ThirdPartCase{"GraySomeRejected", true, 5, "tok-123", true, 0, 1, false,
                      R"({"Total":5,"Valid":4,"Invalid":1,"SessionID":"caller-session",)"
                      R"("Message":"points total:5,invalid num:1"})"},
        ThirdPartCase{"GrayAllAccepted", true, 2, "tok-123", true, 0, 0, false,
                      R"({"Total":2,"Valid":2,"Invalid":0,"SessionID":"caller-session"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransferClientTest, ThirdPartCompletesRequestAndCounts) {
  ClientEnv env;
  env.UseAddr(env.sink.address());
  env.sink.SetLatency(9);
  SetInstances(env.names, "transfergray", {env.gray.address()});
  ::vexolt::TransferRequest req;
  *req.mutable_metricvalues() = Points(5);
  req.set_token("caller-token-77");
  // Retry 1 on a request with no session id and no ip: the client fills both into req itself.
  ThirdPartResult main = env.client.ThirdPartUpload(req, 1);
  ASSERT_TRUE(main.err.ok()) << main.err;
  EXPECT_EQ(main.reponse["SessionId"], "");  // as the caller gave it
  EXPECT_TRUE(RE2::FullMatch(req.sessionid(), kUuid));  // completed in place
  EXPECT_EQ(req.ip(), testenv::kAgentIp);
  const auto sent = env.sink.UpdateRequests().at(0);
  EXPECT_EQ(sent.sessionid(), req.sessionid());
  // The request carries the caller's token, not the agent's configured token.
  EXPECT_EQ(sent.token(), "caller-token-77");
  // The third-party counters are separate from the Transfer ones and also count points: 5 here.
  EXPECT_EQ(env.counters.ThirdPartSuccessNum.load(), 5);
  EXPECT_EQ(env.counters.ThirdPartCurrentLatency.load(), 9);
  EXPECT_EQ(env.counters.ThirdPartMaxLatency.load(), 9);

  // The gray copy carries what the main call completed.
  env.gray.SetInvalid(2);
  // Reuses req after the main call, so it already holds the generated session id and ip.
  ThirdPartResult gray = env.client.ThirdPartGaryUpload(req, 0);
  ASSERT_TRUE(gray.err.ok());
  EXPECT_EQ(gray.reponse["SessionID"], req.sessionid());
  EXPECT_EQ(env.gray.UpdateRequests().at(0).sessionid(), req.sessionid());
  // The gray success count still counts all 5 points although 2 were rejected; the rejections go
  // only to the gray invalid counter, and the main one stays at 0.
  EXPECT_EQ(env.counters.ThirdPartGraySuccessNum.load(), 5);
  EXPECT_EQ(env.counters.ThirdPartGrayInvalidPoints.load(), 2);
  EXPECT_EQ(env.counters.ThirdPartInvalidPoints.load(), 0);
  // Third-party uploads dial directly, so the pool stays empty.
  EXPECT_TRUE(env.pool.GetConnNums().empty());

  const std::string logs = env.Logs();
  EXPECT_EQ(logs.find("caller-token-77"), std::string::npos);
  // As with Update, retry 1 logs no request, but its response is still logged.
  EXPECT_EQ(CountOf(logs, "[grpc][ThirdPartUpdate] request to transfer:"), 0u);  // retry 1
  EXPECT_EQ(CountOf(logs, "[grpc][ThirdPartUpdate] response from transfer: "), 1u);
  EXPECT_EQ(CountOf(logs, fmt::format("[grpc][ThirdPartGaryUpload] request to transfer: {},body: ",
                                      env.gray.address())),
            1u);
}

// An upstream whose replies claim more rejected points than it received.
class OverclaimingTransfer final : public ::vexolt::Transfer::Service {
  ::grpc::Status Update(::grpc::ServerContext*, const ::vexolt::TransferRequest* req,
                        ::vexolt::TransferResponse* resp) override {
    // Total is the number of points received and invalid is two more, so 3 points give total 3 and
    // invalid 5.
    resp->set_total(req->metricvalues_size());
    resp->set_invalid(req->metricvalues_size() + 2);
    return ::grpc::Status::OK;
  }
};

TEST(TransferClientTest, ReplyClaimingMoreRejectedThanSentIsAFullRejection) {
  ClientEnv env;
  OverclaimingTransfer service;
  int port = 0;
  ::grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port; gRPC writes the chosen port into port once the
  // server starts.
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  env.UseAddr(addr);
  // The main and gray calls both reach this one server.
  SetInstances(env.names, "transfergray", {addr});
  ::vexolt::TransferRequest req;
  *req.mutable_metricvalues() = Points(3);
  req.set_token("t-1");
  ThirdPartResult main = env.client.ThirdPartUpload(req, 0);
  // The error message quotes the reply's numbers as given, invalid 5 against total 3.
  EXPECT_EQ(ErrText(main.err), "points total:3,invalid num:5");
  EXPECT_EQ(main.reponse["RetCode"], kRetAllInvalid);
  // Valid is reported as 0 rather than the negative 3-5.
  EXPECT_EQ(main.reponse["Valid"], 0);
  ThirdPartResult gray = env.client.ThirdPartGaryUpload(req, 0);
  EXPECT_EQ(ErrText(gray.err), "points total:3,invalid num:5");
  // The gray result leaves out Valid entirely for a full rejection.
  EXPECT_FALSE(gray.reponse.contains("Valid"));
  // Stops the server, with a one-second grace period, before the service object it serves goes out
  // of scope.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

}  // namespace
}  // namespace vexolt::grpc
