/*
 * Management HTTP routes over the shared ConfigStore and SelfStats: a fixed route listing, a
 * version record, a configuration dump, the self statistics, a loopback-only switch of
 * transfer.ns, a loopback-only reload and a history dump. The handlers capture the store and stats
 * by reference, so both must outlive the router. A reload parses the file into a separate store
 * and replaces the live record only on success, then reinitialises logging from the new record. If
 * loading fails, the process exits.
 */
#include "agent/http/management.h"

#include <string>

#include <nlohmann/json.hpp>

#include "agent/config/config.h"
#include "agent/config/load.h"
#include "agent/config/local_ip.h"
#include "agent/config/process_exit.h"
#include "agent/funcs/cpu.h"
#include "agent/funcs/diskio.h"
#include "agent/version.h"
#include "log/log.h"

namespace vexolt::http {
namespace {

Response ApiList(const Request&) {
  // nlohmann::json keeps keys in byte order.
  nlohmann::json j = {
      {"/api/config", "查看配置文件"},
      {"/api/metrics", "获取监控数据"},
      {"/api/update", "上传监控数据"},
      {"/api/upload", "上传监控数据(新)"},
      {"/api/stats", "查看统计信息"},
      {"/api/version", "查看版本信息"},
      {"/api/reload", "重新加载配置"},
      {"/api/dbmodel", "缓存查询"},
      {"/debug/pprof", "pprof性能检测"},
      {"/debug/transferAddr", "用于配置动态修改调试"},
  };
  return JsonAnswer(200, j);
}

// commitNo is queried on each request, while the version comes from a compile-time constant.
Response Version(const Request&) {
  nlohmann::json j = {
      {"status", "running"},
      {"version", std::string(agent::kVersion)},
      {"commitNo", std::string(agent::CommitNo())},
  };
  return JsonAnswer(200, j);
}

}  // namespace

absl::Status ReloadConfig(config::ConfigStore& store) {
  const std::string path = store.ConfigFile();
  // Loading into a fresh store means a file that fails to parse leaves the live record untouched.
  config::ConfigStore fresh;
  if (absl::Status st = config::LoadConfigInto(fresh, path); !st.ok()) return st;
  config::GlobalConfig next = *fresh.Get();
  // An unconfigured ip in the new file would otherwise replace the address now in use.
  if (!config::IpConfigured(next.Ip)) next.Ip = store.Get()->Ip;
  store.Replace(std::move(next));
  return absl::OkStatus();
}

void AddManagementRoutes(Router& router, const ManagementDeps& deps) {
  config::ConfigStore& cfg = deps.config;
  SelfStats& stats = deps.stats;

  router.Handle("GET", "/api", ApiList);

  // Whatever the type parameter holds, including an empty string when it is absent, becomes
  // transfer.ns. The same value is echoed back as a JSON string.
  router.Handle(
      "GET", "/debug/test",
      [&cfg](const Request& r) {
        std::string ns = r.QueryValue("type");
        cfg.Update([&](config::GlobalConfig& c) { c.Transfer.Ns = ns; });
        return JsonAnswer(200, nlohmann::json(ns));
      },
      Access::kLoopbackOnly);

  router.Handle("GET", "/api/config", [&cfg](const Request&) {
    return Response{200, std::string(kJsonType), config::ConfigToJson(*cfg.Get()), {}};
  });

  router.Handle("GET", "/api/version", Version);

  router.Handle("GET", "/api/stats", [&stats](const Request&) {
    // Each request rebuilds the statistics document through setStatsuntime and answers with its
    // current content.
    std::shared_ptr<const nlohmann::json> doc = stats.setStatsuntime();
    return JsonAnswer(200, *doc);
  });

  router.Handle(
      "GET", "/api/reload",
      [&cfg](const Request&) {
        if (absl::Status st = ReloadConfig(cfg); !st.ok()) {
          // As at start-up: a configuration that cannot be loaded ends the agent.
          VEXOLT_CONSOLE("{}", std::string(st.message()));
          config::ExitProcess(1);
        }
        // Reads the record just installed, so the logger below uses the new file's log settings.
        config::ConfigPtr c = cfg.Get();
        VEXOLT_CONSOLE("[INFO][config][LoadConfig] read config file: {} success", cfg.ConfigFile());
        log::INFO("[http][router] reload config,set the loglevel to", c->Log.Loglevel);
        log::InitLogger(c->Log.Logdir, c->Log.Logprefix, c->Log.Logsuffix, c->Log.Logsize, c->Log.Loglevel);
        return TextAnswer(200, "ok");
      },
      Access::kLoopbackOnly, Exec::kBlocking);
}

// Any type other than the two known ones, including a missing one, still answers 200 with the JSON
// string "No this Map". A null history source dumps as an empty collection.
void AddDbModelRoute(Router& router, const ManagementDeps& deps) {
  router.Handle("GET", "/api/dbmodel",
                [cpu = deps.cpu_stats, disk = deps.disk_stats](const Request& r) {
                  const std::string type = r.QueryValue("type");
                  if (type == "ProcStat") {
                    return JsonAnswer(200, funcs::ProcStatHistoryJson(cpu ? cpu->GetProcStats()
                                                                          : funcs::ProcStatSlots{}));
                  }
                  if (type == "disk_stats") {
                    return JsonAnswer(200, funcs::DiskStatsJson(disk ? disk->GetDiskStats() : funcs::DiskStatsMap{}));
                  }
                  return JsonAnswer(200, nlohmann::json("No this Map"));
                });
}

}  // namespace vexolt::http
