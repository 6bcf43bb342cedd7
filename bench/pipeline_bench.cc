// Collected points per second from producer threads through the receive queue, packed
// into batches of 1000 and sent with the transfer client's Update to an in-process sink,
// beside a bare generated stub sending the same 1000-point requests on one long-lived
// channel. The logger runs at INFO into a temporary directory, so the request and
// response lines of every Update are written as in production.

#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "agent/cache/receive_data.h"
#include "agent/cache/test_upstream.h"
#include "log/log.h"
#include "testing/temp_dir.h"
#include "transfer.grpc.pb.h"

namespace vexolt::cache {
namespace {

constexpr int kBatch = 1000;
constexpr int kProducers = 2;
constexpr int kPointsPerIteration = 20 * kBatch;
constexpr int64_t kStart = 1'700'000'000;
// Room for a whole iteration, so producers never meet a full queue (whose overflow the
// consumer drops by design) and the run measures throughput rather than drops.
constexpr int kQueueLen = 4 * kPointsPerIteration;

funcs::MetricValue MakePoint(int i) {
  funcs::MetricValue p;
  p.set_metric("sys.host.cpu.usage");
  p.set_endpoint("127.0.0.2");
  p.set_tags("cpu=cpu" + std::to_string(i % 64));
  p.set_value(12.5 + i % 100);
  p.set_timestamp(kStart);
  p.set_metrictype("gauge");
  p.set_frequency(10);
  return p;
}

struct LogToTemp {
  testing::TempDir dir;
  explicit LogToTemp(const char* level) { (void)log::TryInitLogger({dir.path(), "bench_", ".log", 1024, level}); }
  ~LogToTemp() { log::ResetForTest(); }
};

// Argument 1: the logger at INFO (request and response lines written, as in production);
// 0: at WARN, to show the share of those lines.
void BM_Pipeline(benchmark::State& state) {
  LogToTemp logs(state.range(0) ? "INFO" : "WARN");
  TestUpstream up(/*keep_requests=*/false);
  testing::TempDir tmp;
  up.Configure([&](config::GlobalConfig& c) {
    c.Package.Size = kBatch;
    c.Package.Frequency = 60;
    c.Package.Queuelen = kQueueLen;
    c.Resender.Datadir = tmp.Sub("data");
  });
  common::FakeClock clock{std::chrono::system_clock::time_point{std::chrono::seconds{kStart}}};
  clock.SetAutoAdvance(true);  // only the consumer runs: its start delay passes at once
  SpoolState spool_state;
  SpoolWriter spool(spool_state, up.cfg(), clock);
  ReceiveData rd(ReceiveDeps{up.cfg(), clock, up.sender(), up.counters(), spool, {}}, kQueueLen);
  rd.StoreMetricValue(kQueueLen);

  int64_t sent = 0;
  std::vector<std::vector<funcs::MetricValue>> ready(kProducers);
  for (auto _ : state) {
    // The points come built, as collectors hand them over; the run measures what follows.
    state.PauseTiming();
    for (int t = 0; t < kProducers; ++t) {
      ready[t].clear();
      for (int i = t; i < kPointsPerIteration; i += kProducers) ready[t].push_back(MakePoint(i));
    }
    state.ResumeTiming();
    std::vector<std::thread> producers;
    for (int t = 0; t < kProducers; ++t) {
      producers.emplace_back([&, t] {
        for (auto& p : ready[t]) rd.receiveQueue().Put(std::move(p), {});
      });
    }
    for (auto& th : producers) th.join();
    sent += kPointsPerIteration;
    if (!up.sink().WaitForPoints(sent, std::chrono::seconds(60))) {
      state.SkipWithError("points did not arrive");
      break;
    }
  }
  rd.Stop();
  state.SetItemsProcessed(sent);
  state.counters["dropped"] = static_cast<double>(sent - up.sink().PointsReceived());
}
BENCHMARK(BM_Pipeline)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareStub(benchmark::State& state) {
  sink::SinkOptions opts;
  opts.keep_requests = false;
  sink::SinkServer sink(opts);
  if (!sink.Start().ok()) {
    state.SkipWithError("sink did not start");
    return;
  }
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto channel = ::grpc::CreateCustomChannel(sink.address(), ::grpc::InsecureChannelCredentials(), args);
  auto stub = vexolt::Transfer::NewStub(channel);
  vexolt::TransferRequest req;
  req.set_sessionid("00000000-0000-4000-8000-000000000000");
  req.set_ip("127.0.0.2");
  req.set_token(config::kDefaultUploadToken);
  for (int i = 0; i < kBatch; ++i) *req.add_metricvalues() = MakePoint(i);
  int64_t sent = 0;
  for (auto _ : state) {
    for (int r = 0; r < kPointsPerIteration / kBatch; ++r) {
      ::grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      vexolt::TransferResponse resp;
      if (!stub->Update(&ctx, req, &resp).ok()) {
        state.SkipWithError("call failed");
        return;
      }
    }
    sent += kPointsPerIteration;
  }
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_BareStub)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vexolt::cache

BENCHMARK_MAIN();
