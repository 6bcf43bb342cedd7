#pragma once
// Test fixture pieces shared by the grpc and heartbeat tests: a fresh set of the agent's
// process-wide objects, the agent's log in a temporary directory, and name-service
// instances pointing at loopback servers.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include "agent/config/config.h"
#include "agent/grpc/conn_gauges.h"
#include "agent/grpc/counters.h"
#include "agent/grpc/grpc_cache.h"
#include "common/clock.h"
#include "log/log.h"
#include "testing/temp_dir.h"
#include "utils/nameservice/name_container.h"

namespace vexolt::grpc::testenv {

inline constexpr const char* kAgentIp = "127.0.0.2";
inline constexpr const char* kToken = "5038264719";

// Points a short name at the given "ip:port" addresses (none: an empty list).
inline void SetInstances(nameservice::NameContainer& names, const std::string& name,
                         const std::vector<std::string>& addrs) {
  std::vector<std::string> paths;
  std::vector<nameservice::NameNodeContent> contents;
  for (size_t i = 0; i < addrs.size(); ++i) {
    auto colon = addrs[i].rfind(':');
    nameservice::NameNodeContent c;
    c.set_ip(addrs[i].substr(0, colon));
    c.set_port(static_cast<uint32_t>(std::stoul(addrs[i].substr(colon + 1))));
    paths.push_back("/vexolt/" + name + "/node" + std::to_string(i));
    contents.push_back(c);
  }
  names.SetNameBatch(name, paths, contents);
}

inline config::GlobalConfig BaseConfig() {
  config::GlobalConfig c;
  c.Ip = kAgentIp;
  c.Transfer.Timeout = 5;
  c.Transfer.Token = kToken;
  c.Heartbeat.Timeout = 5;
  return c;
}

// The agent's objects for one test; the agent's log goes to a temporary directory.
struct Env {
  explicit Env(config::GlobalConfig c = BaseConfig()) : cfg(std::move(c)) {
    EXPECT_TRUE(log::TryInitLogger({logdir(), "agent_", ".log", 100, "DEBUG"}).ok());
  }
  ~Env() { log::Shutdown(); }

  std::string logdir() const { return dir.Sub("log"); }
  // Everything logged so far (closes the logger, which reopens on the next line).
  std::string Logs() {
    log::Shutdown();
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(logdir(), ec)) {
      if (e.is_regular_file()) all += vexolt::testing::ReadFile(e.path().string());
    }
    EXPECT_TRUE(log::TryInitLogger({logdir(), "agent_", ".log", 100, "DEBUG"}).ok());
    return all;
  }
  // Value of the series of a registry gauge, or -1 when it does not exist.
  double Gauge(const std::string& family, const std::string& label) {
    for (const auto& f : registry.Collect()) {
      if (f.name != family) continue;
      for (const auto& m : f.metric) {
        for (const auto& l : m.label) {
          if (l.name == "connections" && l.value == label) return m.gauge.value;
        }
      }
    }
    return -1;
  }

  vexolt::testing::TempDir dir;
  common::FakeClock clock;
  config::ConfigStore cfg;
  nameservice::NameContainer names;
  prometheus::Registry registry;
  TransferCounters counters;
  ConnGauges gauges{registry};
  GrpcCache pool{names, cfg, clock};
};

inline size_t CountOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

}  // namespace vexolt::grpc::testenv
