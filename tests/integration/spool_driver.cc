// spool-driver: the agent's upload pipeline alone, for end-to-end tests of the disk spool.
//
// It wires what the agent wires for uploads (receive queue and packaging, spool writer,
// resender of resend.datadir, the transfer client with its pool) from an agent
// configuration file, and feeds the queue with numbered points instead of collectors:
// metric "spool.driver.point", tags "run=<run>,seq=<n>", value n. Tests kill it, fill its
// disk and restart it at will.
//
// Time runs --scale times faster than real time on a clock shared by every run of a test:
// virtual now = epoch + (real now - epoch) * scale. So the retry and resend pauses (up to
// 29 and 33 seconds), the split time and the channel pauses pass in milliseconds, while the
// file names stay increasing across restarts. gRPC deadlines stay real.
//
//   spool-driver -c cfg.json --epoch <unix seconds> --scale 100 --run 3 --rate 20
//
// --rate: points put every 10 real milliseconds (0: none). Prints "ready" once running and
// "produced <n>" (points put so far) after every 10 milliseconds' points.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <prometheus/registry.h>

#include "agent/cache/receive_data.h"
#include "agent/cache/resender.h"
#include "agent/cache/spool.h"
#include "agent/config/config.h"
#include "agent/config/load.h"
#include "agent/grpc/conn_gauges.h"
#include "agent/grpc/counters.h"
#include "agent/grpc/grpc_cache.h"
#include "agent/grpc/transfer_client.h"
#include "common/clock.h"
#include "log/log.h"
#include "utils/nameservice/name_container.h"

namespace {

using namespace std::chrono;

// Real time sped up by a whole factor from a fixed epoch (see the file comment).
class ScaledClock final : public vexolt::common::Clock {
 public:
  ScaledClock(int64_t epoch_unix, int64_t scale)
      : scale_(scale), epoch_(system_clock::time_point(seconds(epoch_unix))), mono0_(steady_clock::now()) {}

  system_clock::time_point Now() override { return epoch_ + (system_clock::now() - epoch_) * scale_; }
  steady_clock::time_point Monotonic() override { return mono0_ + (steady_clock::now() - mono0_) * scale_; }
  bool SleepFor(nanoseconds d, std::stop_token st) override { return RealWait(steady_clock::now() + d / scale_, st); }
  bool SleepUntil(steady_clock::time_point t, std::stop_token st) override {
    nanoseconds left = t - Monotonic();
    if (left < nanoseconds(0)) left = nanoseconds(0);
    return RealWait(steady_clock::now() + left / scale_, st);
  }

 private:
  static bool RealWait(steady_clock::time_point until, std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait_until(lk, st, until, [] { return false; });
    return !st.stop_requested();
  }

  const int64_t scale_;
  const system_clock::time_point epoch_;
  const steady_clock::time_point mono0_;
};

[[noreturn]] void Usage() {
  std::fputs("usage: spool-driver -c CONFIG --epoch UNIX_SECONDS --scale N --run ID --rate N\n", stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vexolt;
  std::string cfg_path;
  int64_t epoch = 0, scale = 1, run = 0, rate = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "-c") {
      cfg_path = value;
    } else if (flag == "--epoch") {
      epoch = std::stoll(value);
    } else if (flag == "--scale") {
      scale = std::stoll(value);
    } else if (flag == "--run") {
      run = std::stoll(value);
    } else if (flag == "--rate") {
      rate = std::stoll(value);
    } else {
      Usage();
    }
  }
  if (cfg_path.empty() || epoch <= 0 || scale < 1) Usage();

  static config::ConfigStore store;
  config::LoadConfig(store, cfg_path, /*verbose=*/false);
  const auto cfg = store.Get();
  log::InitLogger(cfg->Log.Logdir, cfg->Log.Logprefix, cfg->Log.Logsuffix, cfg->Log.Logsize, cfg->Log.Loglevel);

  // Everything lives until the process is killed.
  static ScaledClock clock(epoch, scale);
  static nameservice::NameContainer names;
  static prometheus::Registry registry;
  static vexolt::grpc::ConnGauges gauges(registry);
  static vexolt::grpc::TransferCounters counters;
  static vexolt::grpc::GrpcCache pool(names, store, clock);
  static vexolt::grpc::TransferClient client(store, names, pool, counters, gauges);
  static cache::SpoolState state;
  static cache::SpoolWriter writer(state, store, clock);
  static cache::ReceiveData receiver(cache::ReceiveDeps{store, clock, client, counters, writer, {}},
                                     cfg->Package.Queuelen);
  receiver.StoreMetricValue(cfg->Package.Queuelen);
  receiver.PackageDataTimer(cfg->Package.Frequency);
  static cache::FillPointTimmer resender(cfg->Resender.Datadir,
                                         cache::ResendDeps{store, clock, client, counters, state, {}},
                                         cache::SpoolGroup::kMain);
  resender.Start();
  std::printf("ready\n");
  std::fflush(stdout);

  std::stop_source never;
  for (int64_t seq = 0;;) {
    std::this_thread::sleep_for(milliseconds(10));
    for (int64_t i = 0; i < rate; ++i, ++seq) {
      funcs::MetricValue p;
      p.set_metric("spool.driver.point");
      p.set_endpoint("127.0.0.2");
      p.set_tags(fmt::format("run={},seq={}", run, seq));
      p.set_value(static_cast<double>(seq));
      p.set_timestamp(clock.NowUnix());
      p.set_metrictype("gauge");
      p.set_frequency(1);
      receiver.receiveQueue().Put(std::move(p), never.get_token());
    }
    if (rate > 0) {
      std::printf("produced %lld\n", static_cast<long long>(seq));
      std::fflush(stdout);
    }
  }
}
