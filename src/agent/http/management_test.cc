/*
 * Tests the management routes through a Router built by Fixture. The fixture seeds an ip, a
 * transfer.ns and a token, plus a CPU history whose newest slot has Ctxt 42 and Processes 7 and
 * whose older slot is empty. A request table checks status, content type and body for each route,
 * including trailing-slash redirects and loopback-only refusals on the host listener. Further
 * tests cover the config dump with the debug ns change, and ReloadConfig on a range of files.
 */
#include "agent/http/management.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/config/config.h"
#include "agent/config/load.h"
#include "agent/cron/collect.h"
#include "agent/funcs/cpu.h"
#include "agent/grpc/counters.h"
#include "agent/http/push.h"
#include "agent/plugins/plugin_stats.h"
#include "common/clock.h"
#include "testing/http_request.h"
#include "testing/temp_dir.h"

namespace vexolt::http {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Members are declared in dependency order: dir before the paths built from it, and the counters
// and clock before stats, which holds them.
struct Fixture {
  Fixture() {
    config::GlobalConfig c;
    c.Ip = "10.0.0.9";
    c.Transfer.Ns = "/old";
    c.Transfer.Token = "secret-token";
    config.Replace(c);
    auto cpu = std::make_shared<funcs::CpuStats>(common::HostPaths::Rooted(dir.path()));
    sys::ProcStat newest;
    newest.Ctxt = 42;
    newest.Processes = 7;
    cpu->SetHistoryForTest(funcs::ProcStatSlots{newest, std::nullopt});
    cpu_stats = cpu;
    // No disk history is given, so the disk_stats dump must come out as an empty object.
    ManagementDeps deps{config, stats, cpu_stats, nullptr};
    AddManagementRoutes(router, deps);
    AddDbModelRoute(router, deps);
  }

  TempDir dir;
  config::ConfigStore config;
  grpc::TransferCounters transfer;
  cron::CollectCounters collect;
  plugins::PluginStats plugins;
  PushCounters push;
  common::FakeClock clock;
  SelfStats stats{StatsSources{transfer, collect, plugins, push, nullptr, nullptr,
                               common::HostPaths::Rooted(dir.path()), clock}};
  std::shared_ptr<const funcs::CpuStats> cpu_stats;
  Router router;
};

TEST(ManagementRoutesTest, RouteTable) {
  Fixture f;
  // Keys appear in byte order, not in the order ApiList lists them.
  const std::string listing =
      R"x({"/api/config":"查看配置文件","/api/dbmodel":"缓存查询","/api/metrics":"获取监控数据",)x"
      R"x("/api/reload":"重新加载配置","/api/stats":"查看统计信息","/api/update":"上传监控数据",)x"
      R"x("/api/upload":"上传监控数据(新)","/api/version":"查看版本信息","/debug/pprof":"pprof性能检测",)x"
      R"x("/debug/transferAddr":"用于配置动态修改调试"})x";
  const std::string json(kJsonType), text(kTextType);
  struct Case {
    Request req;
    int status;
    std::string content_type;
    std::string body;  // exact, or a regular expression when it starts with '^'
  } cases[] = {
      {testing::GetRequest("/api"), 200, json, listing},
      {testing::GetRequest("/api", "", Listener::kHost), 200, json, listing},
      {testing::GetRequest("/api/version"), 200, json, R"(^\{"commitNo":"[0-9a-f]{40}","status":"running","version":"2\.3\.1"\}$)"},
      {testing::GetRequest("/api/dbmodel"), 200, json, R"("No this Map")"},
      {testing::GetRequest("/api/dbmodel", "type=nothing"), 200, json, R"("No this Map")"},
      {testing::GetRequest("/api/dbmodel", "type=disk_stats"), 200, json, "{}"},
      {testing::GetRequest("/api/dbmodel", "type=ProcStat", Listener::kHost), 200, json,
       R"(^\[\{"Cpus":.*,"Ctxt":42,"Processes":7,"ProcsRunning":0,"ProcsBlocked":0\},null\]$)"},
      {testing::GetRequest("/api/"), 301, "text/html; charset=utf-8", "^<a href"},
      {testing::GetRequest("/api/stats/"), 301, "text/html; charset=utf-8", "^<a href"},
      {testing::GetRequest("/debug/transferAddr"), 404, text, "404 page not found"},
      {testing::GetRequest("/debug/test", "type=/x", Listener::kHost), 403, text, "^403"},
      {testing::GetRequest("/api/reload", "", Listener::kHost), 403, text, "^403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.path + "?" + c.req.query);
    Response r = f.router.Dispatch(c.req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.content_type);
    if (c.body.starts_with("^")) {
      EXPECT_TRUE(std::regex_search(r.body, std::regex(c.body))) << r.body;
    } else {
      EXPECT_EQ(r.body, c.body);
    }
    // JSON answers carry no trailing newline.
    if (r.content_type == json) {
      EXPECT_FALSE(r.body.ends_with("\n"));
    }
  }
  Request post = testing::GetRequest("/api/stats");
  post.method = "POST";
  // A route mounted for GET answers 404, not 405, to any other method.
  EXPECT_EQ(f.router.Dispatch(post).status, 404);
  // Nothing above changed transfer.ns (the host listener was refused).
  EXPECT_EQ(f.config.Get()->Transfer.Ns, "/old");
}

TEST(ManagementRoutesTest, ConfigAndDebugChange) {
  Fixture f;
  Response cfg = f.router.Dispatch(testing::GetRequest("/api/config", "", Listener::kHost));
  EXPECT_EQ(cfg.status, 200);
  EXPECT_EQ(cfg.content_type, kJsonType);
  EXPECT_EQ(cfg.body, config::ConfigToJson(*f.config.Get()));
  EXPECT_TRUE(cfg.body.starts_with(R"({"ip":"10.0.0.9","zk":"",)")) << cfg.body;
  // The configuration dump never shows the transfer token.
  EXPECT_EQ(cfg.body.find("secret-token"), std::string::npos);

  struct Case {
    std::string query;
    std::string answer;
    std::string ns;
  } cases[] = {
      {"type=%2Ftransfer%2Fnew", R"("/transfer/new")", "/transfer/new"},
      {"type=a<b", R"("a\u003cb")", "a<b"},
      {"", R"("")", ""},
  };
  for (const Case& c : cases) {
    Response r = f.router.Dispatch(testing::GetRequest("/debug/test", c.query));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, kJsonType);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(f.config.Get()->Transfer.Ns, c.ns);
    // The config dump reflects the new ns right away.
    EXPECT_NE(f.router.Dispatch(testing::GetRequest("/api/config")).body.find(R"("ns":)" + c.answer), std::string::npos);
  }
}

TEST(ReloadConfigTest, ReplacesTheRecordAndKeepsTheAddressInUse) {
  TempDir dir;
  struct Case {
    std::string file;
    bool ok;
    std::string ip;
    std::string level;
  } cases[] = {
      {R"({"ip": "", "log": {"loglevel": "ERROR"}})", true, "10.0.0.9", "ERROR"},
      {R"({"log": {"loglevel": "WARN"}})", true, "10.0.0.9", "WARN"},
      {R"({"ip": "not configured", "log": {"loglevel": "WARN"}})", true, "10.0.0.9", "WARN"},
      {R"({"ip": "10.1.1.1", "log": {"loglevel": "INFO"}})", true, "10.1.1.1", "INFO"},
      {R"({"ip": "10.1.1.1", "log": )", false, "10.0.0.9", "DEBUG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    config::ConfigStore store;
    config::GlobalConfig old;
    old.Ip = "10.0.0.9";  // detected at start-up
    old.Log.Loglevel = "DEBUG";
    store.Replace(old);
    const std::string path = dir.Sub("cfg.json");
    store.SetConfigFile(path);
    WriteFile(path, c.file);
    absl::Status st = ReloadConfig(store);
    EXPECT_EQ(st.ok(), c.ok) << st;
    if (!c.ok) {
      // The failure text is the console line from LoadConfigInto, naming the file path.
      EXPECT_TRUE(std::string(st.message()).starts_with("[ERROR][config][LoadConfig] parse config file: " + path + " fail: "))
          << st.message();
    }
    EXPECT_EQ(store.Get()->Ip, c.ip);
    EXPECT_EQ(store.Get()->Log.Loglevel, c.level);
    EXPECT_EQ(store.ConfigFile(), path);
  }
}

}  // namespace
}  // namespace vexolt::http
