// "/api/update" requests per second with 10-point bodies at concurrency 16: the route (body
// decoding, the checks and the transfer client's pooled Update) beside a bare generated stub
// sending the same 10 points on one shared channel, both against an in-process sink. The
// route is driven through Router::Dispatch, so the HTTP server's own share is not in here.
// The agent's log is at WARN for the route runs marked so, else at INFO (the transfer
// client writes the request line of every first attempt at INFO).

#include <benchmark/benchmark.h>

#include <memory>

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <nlohmann/json.hpp>
#include <prometheus/registry.h>

#include "agent/config/config.h"
#include "agent/grpc/conn_gauges.h"
#include "agent/grpc/counters.h"
#include "agent/grpc/grpc_cache.h"
#include "agent/grpc/transfer_client.h"
#include "agent/http/push.h"
#include "common/clock.h"
#include "log/log.h"
#include "sink/sink_server.h"
#include "testing/temp_dir.h"
#include "transfer.grpc.pb.h"
#include "utils/nameservice/name_container.h"

namespace {

using namespace vexolt;

constexpr int kPoints = 10;
constexpr int kThreads = 16;

std::string Body() {
  nlohmann::json a = nlohmann::json::array();
  for (int i = 0; i < kPoints; ++i) {
    a.push_back({{"Metric", "app.req.count"},
                 {"Endpoint", "127.0.0.2"},
                 {"Tags", fmt::format("svc=api,shard={}", i)},
                 {"Value", i * 1.5},
                 {"Timestamp", 1700000000},
                 {"MetricType", "gauge"},
                 {"Frequency", 10}});
  }
  return a.dump();
}

struct World {
  World() {
    sink::SinkOptions o;
    o.keep_requests = false;
    sinkServer = std::make_unique<sink::SinkServer>(o);
    if (!sinkServer->Start().ok()) std::abort();
    config::GlobalConfig c;
    c.Ip = "127.0.0.2";
    c.Transfer.Addr = sinkServer->address();
    c.Transfer.Timeout = 10;
    c.Transfer.Token = config::kDefaultUploadToken;
    cfg.Replace(c);
    http::AddPushRoutes(router, http::PushDeps{cfg, client, push});
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    channel = ::grpc::CreateCustomChannel(sinkServer->address(), ::grpc::InsecureChannelCredentials(), args);
  }
  void LogAt(const char* level) {
    if (!log::TryInitLogger({logDir.path(), "bench_", ".log", 50, level}).ok()) std::abort();
  }

  vexolt::testing::TempDir logDir;
  std::unique_ptr<sink::SinkServer> sinkServer;
  config::ConfigStore cfg;
  nameservice::NameContainer names;
  prometheus::Registry registry;
  vexolt::grpc::TransferCounters counters;
  vexolt::grpc::ConnGauges gauges{registry};
  vexolt::grpc::GrpcCache pool{names, cfg, common::SystemClock()};
  vexolt::grpc::TransferClient client{cfg, names, pool, counters, gauges};
  http::PushCounters push;
  http::Router router;
  std::shared_ptr<::grpc::Channel> channel;
};

World& W() {
  static World* w = new World;
  return *w;
}

void BM_BareStub10(benchmark::State& state) {
  auto stub = ::vexolt::Transfer::NewStub(W().channel);
  ::vexolt::TransferRequest req;
  req.set_sessionid("0f8e4c4e-3d2b-4f7a-9a61-1c2d3e4f5a6b");
  req.set_ip("127.0.0.2");
  req.set_token(config::kDefaultUploadToken);
  auto parsed = http::DecodeUpdateBody(Body());
  *req.mutable_metricvalues() = std::get<funcs::Batch>(parsed);
  for (auto _ : state) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ::vexolt::TransferResponse resp;
    if (!stub->Update(&ctx, req, &resp).ok()) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void RunRoute(benchmark::State& state) {
  http::Request r;
  r.method = "POST";
  r.path = "/api/update";
  r.body = Body();
  for (auto _ : state) {
    http::Response resp = W().router.Dispatch(r);
    if (resp.status != 200) state.SkipWithError(resp.body.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UpdateRoute_LogInfo(benchmark::State& state) { RunRoute(state); }
void BM_UpdateRoute_LogWarn(benchmark::State& state) { RunRoute(state); }
// Run once before the threads of a benchmark start.
void LogInfo(const benchmark::State&) { W().LogAt("INFO"); }
void LogWarn(const benchmark::State&) { W().LogAt("WARN"); }

// Decoding alone, one thread.
void BM_DecodeUpdateBody10(benchmark::State& state) {
  const std::string body = Body();
  for (auto _ : state) {
    auto b = http::DecodeUpdateBody(body);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

BENCHMARK(BM_BareStub10)->Threads(kThreads)->UseRealTime()->MinTime(3);
BENCHMARK(BM_UpdateRoute_LogInfo)->Setup(LogInfo)->Threads(kThreads)->UseRealTime()->MinTime(3);
BENCHMARK(BM_UpdateRoute_LogWarn)->Setup(LogWarn)->Threads(kThreads)->UseRealTime()->MinTime(3);
BENCHMARK(BM_BareStub10)->Threads(kThreads)->UseRealTime()->MinTime(3)->Name("BM_BareStub10/again");
BENCHMARK(BM_DecodeUpdateBody10);

}  // namespace

BENCHMARK_MAIN();
