#include "agent/agent.h"

#include <absl/synchronization/mutex.h>
#include <curl/curl.h>

#include <filesystem>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/cache/receive_data.h"
#include "agent/cache/resender.h"
#include "agent/cache/spool.h"
#include "agent/cgroup/cgroup.h"
#include "agent/config/config.h"
#include "agent/config/klog_conf.h"
#include "agent/config/load.h"
#include "agent/config/process_exit.h"
#include "agent/config/local_ip.h"
#include "agent/cron/collect.h"
#include "agent/cron/heartbeat.h"
#include "agent/cron/klog_conf_fetch.h"
#include "agent/cron/log_cleanup.h"
#include "agent/funcs/registry.h"
#include "agent/grpc/conn_gauges.h"
#include "agent/grpc/counters.h"
#include "agent/grpc/grpc_cache.h"
#include "agent/grpc/heartbeat_alive.h"
#include "agent/grpc/klog_conf.h"
#include "agent/grpc/transfer_client.h"
#include "agent/http/metrics.h"
#include "agent/http/push.h"
#include "agent/http/start.h"
#include "agent/http/stats.h"
#include "agent/fatal_marker.h"
#include "agent/ns/name_service.h"
#include "agent/plugins/cmd_run.h"
#include "agent/plugins/plugin_stats.h"
#include "agent/flags.h"
#include "agent/signals.h"
#include "agent/update_mode.h"
#include "agent/version.h"
#include "common/clock.h"
#include "common/host_paths.h"
#include "common/memory.h"
#include "log/log.h"

namespace vexolt::agent {
namespace {

// Everything the running agent owns. Created once by start-up; lives until the process
// exits (the agent ends on a signal without stopping its tasks).
struct Agent {
  common::Clock& clock = common::SystemClock();
  common::HostPaths host;
  config::ConfigStore config;
  SignalWatcher signals;
  int64_t StartTime = 0;

  // Shared state handed to the components below.
  funcs::Registry registry;
  grpc::TransferCounters transfer_counters;
  cron::CollectCounters collect_counters;
  cache::SpoolState spool_state;
  plugins::SystemCommandRunner commands;
  plugins::PluginStats plugin_stats;
  config::KlogConfCache klog_conf;  // kernel-log keywords from hbs

  ns::NameService names{clock};
  std::unique_ptr<config::IpRedetector> redetector;
  std::unique_ptr<grpc::GrpcCache> transfer_pool;  // GGrpcCache
  std::unique_ptr<grpc::GrpcCache> hbs_pool;       // HbsGrpcCache
  std::unique_ptr<grpc::ConnGauges> conn_gauges;
  std::unique_ptr<grpc::TransferClient> transfer;
  std::unique_ptr<grpc::HbsClient> hbs;
  std::unique_ptr<cache::SpoolWriter> spool;
  std::unique_ptr<cache::ReceiveData> receiver;
  std::unique_ptr<cron::DataHistory> history;
  std::vector<std::unique_ptr<cache::FillPointTimmer>> resenders;
  std::unique_ptr<cron::Heartbeat> heartbeat;
  std::unique_ptr<grpc::KlogConfClient> klog_client;
  std::unique_ptr<cron::KlogConfFetcher> klog_fetcher;
  std::unique_ptr<cron::LogCleaner> log_cleaner;
  std::unique_ptr<cron::Scheduler> scheduler;
  std::jthread ticker;

  // The HTTP API and what it reads besides the members above.
  std::shared_ptr<const funcs::CpuStats> cpu_stats;
  std::shared_ptr<const funcs::DiskIoStats> disk_stats;
  http::PushCounters push_counters;
  std::unique_ptr<http::SelfStats> self_stats;
  std::unique_ptr<http::Server> http;
};

// The HTTP server (it does nothing when http.enabled is false). A listener that cannot be
// opened ends the agent.
void StartHttpServer(Agent& a) {
  http::RegisterPublishedGauges(a.registry);
  a.self_stats = std::make_unique<http::SelfStats>(http::StatsSources{
      a.transfer_counters, a.collect_counters, a.plugin_stats, a.push_counters, a.transfer_pool.get(),
      a.hbs_pool.get(), common::HostPaths{}, a.clock});
  http::HttpDeps deps{
      http::ManagementDeps{a.config, *a.self_stats, a.cpu_stats, a.disk_stats},
      http::MetricsDeps{a.registry, common::HostPaths{}},
      http::PprofDeps{a.clock},
      http::PushDeps{a.config, *a.transfer, a.push_counters},
  };
  auto server = http::StartHttp(deps);
  if (!server.ok()) {
    VEXOLT_CONSOLE("[ERROR][http][StartHttp] {}", std::string(server.status().message()));
    config::ExitProcess(1);
  }
  a.http = *std::move(server);
}

void StartTicker(Agent& a) {
  a.ticker = std::jthread([&a](std::stop_token st) {
    pthread_setname_np(pthread_self(), "ticker");
    // Once a minute the allocator's free pages go back to the system: what a rare peak
    // (a resend beside a spooling batch, a reconnect) touched would otherwise stay resident.
    constexpr int kReleaseEveryTicks = 60;
    int ticks = 0;
    do {
      log::INFOF("[main] ticker: {}\n", a.clock.NowUnix());
      if (++ticks == kReleaseEveryTicks) {
        ticks = 0;
        common::ReleaseFreeMemory();
      }
    } while (a.clock.SleepFor(std::chrono::seconds(1), st));
  });
}

// The stop on a termination signal. Nothing confirmed undelivered is dropped: collection
// stops (cycles in progress hand over their points), upload calls in progress are cut
// short, and every point held in memory (queue, consumer, batch, the batch of a cut call)
// is appended to the spool when resend.enabled, so a restart resends it. Bounded: about a
// second plus the spool write. Every other task ends with the process.
[[noreturn]] void Stop(Agent& a, int sig) {
  std::string name = SignalWatcher::Name(sig);
  VEXOLT_CONSOLE("[main] stop begin.Signal: {}\n", name);
  log::INFOF("[main] stop agent.Signal: {}\n", name);
  if (a.receiver) {
    a.receiver->receiveQueue().Close();
    if (a.scheduler && !a.scheduler->StopWithin(std::chrono::steady_clock::now() + std::chrono::milliseconds(500))) {
      log::WARN("[main] a collection cycle was still running at the stop; its points are not spooled");
    }
    // Spools only when resend.enabled; it logs what it wrote or dropped.
    a.receiver->SpoolOnShutdown(std::chrono::seconds(1));
  }
  VEXOLT_CONSOLE("[main] stopping agent ok");
  log::Shutdown();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

// Start-up after the command line, in order: configuration, logger, name service, host
// address, connection pools, receive queue, collector table, background tasks, CPU group,
// collection; then the agent runs until a termination signal.
[[noreturn]] void RunAgent(Agent& a, const Flags& flags) {
  config::LoadConfig(a.config, flags.config, /*verbose=*/true);

  auto cfg = a.config.Get();
  log::InitLogger(cfg->Log.Logdir, cfg->Log.Logprefix, cfg->Log.Logsuffix, cfg->Log.Logsize, cfg->Log.Loglevel);

  a.names.InitNameService(*cfg);

  if (!config::IpConfigured(cfg->Ip)) {
    VEXOLT_CONSOLE("[INFO][main][main] ip is not configured,resolve it");
    config::InitLocalIp(a.config, a.host, /*startup=*/true, a.clock);
    a.redetector = std::make_unique<config::IpRedetector>(a.config, a.host, a.clock);
    a.redetector->Start();
  }

  a.transfer_pool = std::make_unique<grpc::GrpcCache>(a.names.container(), a.config, a.clock);
  a.hbs_pool = std::make_unique<grpc::GrpcCache>(a.names.container(), a.config, a.clock);
  a.transfer_pool->StartClearExpireConns("transferns", /*dialNew=*/true);
  a.hbs_pool->StartClearExpireConns("heartbeatns");
  a.conn_gauges = std::make_unique<grpc::ConnGauges>(a.registry.Prometheus());
  a.transfer = std::make_unique<grpc::TransferClient>(a.config, a.names.container(), *a.transfer_pool,
                                                      a.transfer_counters, *a.conn_gauges);
  a.hbs = std::make_unique<grpc::HbsClient>(a.config, *a.hbs_pool, a.transfer_counters, *a.conn_gauges, a.clock);

  cfg = a.config.Get();
  a.spool = std::make_unique<cache::SpoolWriter>(a.spool_state, a.config, a.clock);
  a.receiver = std::make_unique<cache::ReceiveData>(
      cache::ReceiveDeps{a.config, a.clock, *a.transfer, a.transfer_counters, *a.spool, {}}, cfg->Package.Queuelen);
  a.receiver->StoreMetricValue(cfg->Package.Queuelen);
  a.receiver->PackageDataTimer(cfg->Package.Frequency);

  cgroup::SetCGroupSwitch();
  if (cfg->Host.Root != config::kDefaultHostRoot) {
    std::error_code ec;
    if (std::filesystem::is_directory(cfg->Host.Root, ec)) {
      log::INFOF("[main] host files are read under host.root {}", cfg->Host.Root);
    } else {
      log::ERRORF("[main] host.root {} is not a directory; host metrics will fail", cfg->Host.Root);
    }
  }
  cron::CollectorTable table = cron::BuildMappers(
      funcs::CollectorEnv{common::HostPaths::Rooted(cfg->Host.Root), a.clock, a.registry, cfg, &a.config,
                          &a.commands, common::HostPaths{}, &a.transfer_counters, &a.klog_conf});

  a.cpu_stats = table.cpu_stats;
  a.disk_stats = table.disk_stats;
  a.history = std::make_unique<cron::DataHistory>(std::move(table.samplers), a.clock);
  a.history->Start();
  auto resend_deps = cache::ResendDeps{a.config, a.clock, *a.transfer, a.transfer_counters, a.spool_state, {}};
  a.resenders.push_back(std::make_unique<cache::FillPointTimmer>(cfg->Resender.Datadir, resend_deps, cache::SpoolGroup::kMain));
  if (!cfg->Transfer.Gray.empty()) {
    a.resenders.push_back(std::make_unique<cache::FillPointTimmer>(cfg->Resender.Datadirgray, resend_deps, cache::SpoolGroup::kGray));
  }
  for (auto& r : a.resenders) r->Start();

  a.StartTime = a.clock.NowUnix();

  a.heartbeat = std::make_unique<cron::Heartbeat>(a.config, *a.hbs, a.clock);
  a.heartbeat->Start();
  a.klog_client = std::make_unique<grpc::KlogConfClient>(a.config, *a.hbs_pool, a.transfer_counters,
                                                         *a.conn_gauges, a.clock);
  a.klog_fetcher = std::make_unique<cron::KlogConfFetcher>(a.names.container(), *a.klog_client, a.klog_conf, a.clock);
  a.klog_fetcher->Start();
  a.log_cleaner = std::make_unique<cron::LogCleaner>(a.config, a.clock);
  a.log_cleaner->Start();
  StartHttpServer(a);

  if (cgroup::CGroupSwitch) {
    (void)cgroup::StartCGroup(a.host, a.clock, {});
  } else {
    (void)cgroup::DeleteCGroupsMountPoint(a.host, a.clock, {});
  }

  StartTicker(a);

  a.scheduler = std::make_unique<cron::Scheduler>(std::move(table.mappers), a.config, a.receiver->receiveQueue(),
                                                  a.collect_counters, a.clock);
  a.scheduler->Collect();

  std::printf("[main] start agent success\n");
  std::fflush(stdout);
  log::INFOF("[main] start agent success");

  WriteStartMarker(a.config.Get()->Log.Logdir);

  a.signals.MarkRunning();
  Stop(a, a.signals.Wait());
}

}  // namespace

int Main(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "agent";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseResult parsed = ParseFlags(program, args, DefaultConfigPath(program));
  if (parsed.exit_code != 0) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exit_code;
  }
  const Flags& flags = parsed.flags;
  if (flags.version) {
    std::printf("%.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  if (flags.update) {
    config::ConfigStore store;
    config::LoadConfig(store, flags.config, /*verbose=*/false);
    UpdateOutcome out = RunUpdate(store.Get()->Http.ListenPort, flags.data);
    std::printf("%s\n", out.stdout_line.c_str());
    return out.exit_code;
  }
  // gRPC's locks are Abseil mutexes, and the distribution's Abseil is built with its debug
  // checks on: every lock then records lock order in a process-wide graph. The agent does
  // not need that bookkeeping while it runs.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Dozens of threads, most of them idle: tcmalloc's default reserve of 32 MiB for its
  // per-thread caches would let resident memory creep up for hours, and what a burst of
  // HTTP clients frees would stay in them. 1 MiB together costs the upload pipeline and the
  // resend nothing measurable.
  common::LimitThreadCaches(size_t{1} << 20);
  // gRPC polls every idle client channel every 5 s so that a dropped connection is noticed
  // before the next call; the agent calls at least every few seconds and retries a failed
  // send; the 5 s timer also keeps gRPC's timer threads waking about once a second.
  // Read by gRPC when it starts, before the first channel; an operator's own value wins.
  setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "0", /*overwrite=*/0);
  // Before any thread: the HTTP client's global state is not set up lazily from threads.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  static Agent agent;  // outlives every task it starts
  agent.signals.Start();
  RunAgent(agent, flags);
}

}  // namespace vexolt::agent
