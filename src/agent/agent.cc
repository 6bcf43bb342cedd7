#include "agent/agent.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/cgroup/cgroup.h"
#include "agent/config/config.h"
#include "agent/config/load.h"
#include "agent/config/local_ip.h"
#include "agent/cron/log_cleanup.h"
#include "agent/fatal_marker.h"
#include "agent/flags.h"
#include "agent/signals.h"
#include "agent/update_mode.h"
#include "common/clock.h"
#include "common/host_paths.h"
#include "log/log.h"

namespace vexolt::agent {
namespace {

constexpr const char* kVersion = "2.3.1";

// Everything the running agent owns. Created once by start-up; lives until the process
// exits (the agent ends on a signal without stopping its tasks).
struct Agent {
  common::Clock& clock = common::SystemClock();
  common::HostPaths host;
  config::ConfigStore config;
  SignalWatcher signals;
  int64_t start_time = 0;
  std::unique_ptr<config::IpRedetector> redetector;
  std::unique_ptr<cron::LogCleaner> log_cleaner;
  std::jthread ticker;
};

void StartTicker(Agent& a) {
  a.ticker = std::jthread([&a](std::stop_token st) {
    pthread_setname_np(pthread_self(), "ticker");
    do {
      log::INFOF("[main] ticker: {}\n", a.clock.NowUnix());
    } while (a.clock.SleepFor(std::chrono::seconds(1), st));
  });
}

// Start-up after the command line: configuration, logger, then every component in order.
[[noreturn]] void RunAgent(Agent& a, const Flags& flags) {
  config::LoadConfig(a.config, flags.config, /*verbose=*/true);

  auto cfg = a.config.Get();
  log::InitLogger(cfg->Log.Logdir, cfg->Log.Logprefix, cfg->Log.Logsuffix, cfg->Log.Logsize, cfg->Log.Loglevel);

  if (!config::IpConfigured(a.config.Get()->Ip)) {
    VEXOLT_CONSOLE("[INFO][main][main] ip is not configured,resolve it");
    config::InitLocalIp(a.config, a.host, /*startup=*/true, a.clock);
    a.redetector = std::make_unique<config::IpRedetector>(a.config, a.host, a.clock);
    a.redetector->Start();
  }

  cgroup::SetCGroupSwitch();

  a.start_time = a.clock.NowUnix();

  a.log_cleaner = std::make_unique<cron::LogCleaner>(a.config, a.clock);
  a.log_cleaner->Start();

  if (cgroup::CGroupSwitch) {
    (void)cgroup::StartCGroup(a.host, a.clock, {});
  } else {
    (void)cgroup::DeleteCGroupsMountPoint(a.host, a.clock, {});
  }

  StartTicker(a);

  std::printf("[main] start agent success\n");
  std::fflush(stdout);
  log::INFOF("[main] start agent success");

  WriteStartMarker(a.config.Get()->Log.Logdir);

  a.signals.MarkRunning();
  int sig = a.signals.Wait();
  std::string name = SignalWatcher::Name(sig);
  VEXOLT_CONSOLE("[main] stop begin.Signal: {}\n", name);
  log::INFOF("[main] stop agent.Signal: {}\n", name);
  VEXOLT_CONSOLE("[main] stopping agent ok");
  log::Shutdown();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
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
    std::printf("%s\n", kVersion);
    return 0;
  }
  if (flags.update) {
    config::ConfigStore store;
    config::LoadConfig(store, flags.config, /*verbose=*/false);
    UpdateOutcome out = RunUpdate(store.Get()->Http.ListenPort, flags.data);
    std::printf("%s\n", out.stdout_line.c_str());
    return out.exit_code;
  }
  static Agent agent;  // outlives every task it starts
  agent.signals.Start();
  RunAgent(agent, flags);
}

}  // namespace vexolt::agent
