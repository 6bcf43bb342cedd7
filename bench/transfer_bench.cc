// Update calls per second with 1000-point batches: the agent's pooled transfer client beside
// a bare generated stub on one long-lived channel, both against an in-process sink. The
// pooled path runs with the agent's log at INFO (the request line of every first attempt is
// written to a temporary directory) and at WARN (no request or response line), so the
// difference is the log's share. The rendering of the request line is measured alone too.

#include <benchmark/benchmark.h>

#include <memory>

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <prometheus/registry.h>

#include "agent/config/config.h"
#include "agent/grpc/conn_gauges.h"
#include "agent/grpc/counters.h"
#include "agent/grpc/grpc_cache.h"
#include "agent/grpc/render.h"
#include "agent/grpc/transfer_client.h"
#include "common/clock.h"
#include "log/log.h"
#include "sink/sink_server.h"
#include "testing/temp_dir.h"
#include "transfer.grpc.pb.h"
#include "utils/nameservice/name_container.h"

namespace {

using namespace vexolt;

constexpr int kPoints = 1000;

funcs::Batch MakeBatch() {
  static const char* kMetrics[] = {"sys.host.cpu.usage", "sys.host.mem.used.percent", "sys.host.disk.io.util",
                                   "sys.host.net.in.bytes", "sys.host.fs.used.percent"};
  funcs::Batch b;
  for (int i = 0; i < kPoints; ++i) {
    auto* p = b.Add();
    p->set_metric(kMetrics[i % 5]);
    p->set_endpoint("127.0.0.2");
    p->set_tags(fmt::format("device=sd{},mount=/data{}", static_cast<char>('a' + i % 26), i % 40));
    p->set_value(i * 1.5 + 0.1);
    p->set_timestamp(1700000000 + i / 100);
    p->set_metrictype("gauge");
    p->set_frequency(10);
  }
  return b;
}

// One sink and one agent object set for the whole run.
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
};

World& W() {
  static World* w = new World;
  return *w;
}

void BM_BareStub(benchmark::State& state) {
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto ch = ::grpc::CreateCustomChannel(W().sinkServer->address(), ::grpc::InsecureChannelCredentials(), args);
  auto stub = ::vexolt::Transfer::NewStub(ch);
  ::vexolt::TransferRequest req;
  req.set_sessionid("0f8e4c4e-3d2b-4f7a-9a61-1c2d3e4f5a6b");
  req.set_ip("127.0.0.2");
  req.set_token(config::kDefaultUploadToken);
  *req.mutable_metricvalues() = MakeBatch();
  for (auto _ : state) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ::vexolt::TransferResponse resp;
    if (!stub->Update(&ctx, req, &resp).ok()) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}

void RunPooled(benchmark::State& state, const char* level, int retry) {
  W().LogAt(level);
  funcs::Batch batch = MakeBatch();
  for (auto _ : state) {
    if (!W().client.Update(batch, retry).ok()) state.SkipWithError("Update failed");
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  log::ResetForTest();
}

// Request line and response line written (first attempt).
void BM_PoolUpdate_LogInfo(benchmark::State& state) { RunPooled(state, "INFO", 0); }
// Response line only (later attempts write no request line).
void BM_PoolUpdate_LogInfoRetry(benchmark::State& state) { RunPooled(state, "INFO", 1); }
// No line written.
void BM_PoolUpdate_LogWarn(benchmark::State& state) { RunPooled(state, "WARN", 0); }

// The request line's body alone: the agent's renderer and the library's text form.
void BM_RenderRequestText(benchmark::State& state) {
  ::vexolt::TransferRequest req;
  *req.mutable_metricvalues() = MakeBatch();
  std::string out;
  for (auto _ : state) {
    out.clear();
    vexolt::grpc::AppendTransferRequestText(req, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}

// The whole request line formatted the ordinary way (fresh allocations every call).
void BM_RequestLogLine(benchmark::State& state) {
  ::vexolt::TransferRequest req;
  *req.mutable_metricvalues() = MakeBatch();
  for (auto _ : state) {
    std::string line = fmt::format("[grpc][Update] request to transfer: {},body: {}", "127.0.0.1:8433",
                                   vexolt::grpc::TransferRequestText(req));
    benchmark::DoNotOptimize(line.data());
  }
}

// The same line built in a reused buffer.
void BM_RequestLogLineReused(benchmark::State& state) {
  ::vexolt::TransferRequest req;
  *req.mutable_metricvalues() = MakeBatch();
  std::string line;
  for (auto _ : state) {
    line.clear();
    line.append("[grpc][Update] request to transfer: 127.0.0.1:8433,body: ");
    vexolt::grpc::AppendTransferRequestText(req, &line);
    benchmark::DoNotOptimize(line.data());
  }
}

void BM_LibraryShortDebugString(benchmark::State& state) {
  ::vexolt::TransferRequest req;
  *req.mutable_metricvalues() = MakeBatch();
  size_t n = 0;
  for (auto _ : state) {
    std::string s = req.ShortDebugString();
    n = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

BENCHMARK(BM_BareStub)->UseRealTime()->MinTime(3);
BENCHMARK(BM_PoolUpdate_LogInfo)->UseRealTime()->MinTime(3);
BENCHMARK(BM_PoolUpdate_LogInfoRetry)->UseRealTime()->MinTime(3);
BENCHMARK(BM_PoolUpdate_LogWarn)->UseRealTime()->MinTime(3);
BENCHMARK(BM_BareStub)->UseRealTime()->MinTime(3)->Name("BM_BareStub/again");
BENCHMARK(BM_RenderRequestText);
BENCHMARK(BM_RequestLogLine);
BENCHMARK(BM_RequestLogLineReused);
BENCHMARK(BM_LibraryShortDebugString);

}  // namespace

BENCHMARK_MAIN();
