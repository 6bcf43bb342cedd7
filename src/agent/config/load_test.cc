/*
 * Tests ParseConfig, ConfigToJson, LoadConfigInto and LoadConfig against the contracts in load.h.
 * The cases cover a full sample read field by field, case-folded keys, fallbacks for missing or
 * empty values, and typed error messages. They also cover the dump's key order, escaping and token
 * omission with a round trip. For the loader, they cover failures, the regular-file and size
 * limits, echo cutting, path recording and exit with status 1.
 */
#include "agent/config/load.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <absl/strings/match.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "testing/temp_dir.h"

namespace vexolt::config {
namespace {

using vexolt::testing::TempDir;
using vexolt::testing::WriteFile;

// Every known field holds a non-default value and an unknown section is added, so a read value can
// be told from a default and unknown keys are shown to be skipped.
constexpr const char* kFull = R"({
  "ip": "10.1.2.3",
  "zk": "127.0.0.1:2181,127.0.0.2:2181",
  "plugin": {"dir": "./plugin", "wget": "http://127.0.0.1/ping"},
  "heartbeat": {"addr": "h:1", "ns": "/hbs", "enabled": true, "interval": 5, "timeout": 3, "alive_interval": 30},
  "transfer": {"addr": "t:1", "ns": "/transfer", "gray": "/gray", "enabled": true, "interval": 60, "timeout": 10,
               "token": "k-123"},
  "interval": {"cpu": 1, "net": 2, "mem": 3, "load": 4, "diskio": 5, "agent": 6},
  "log": {"logdir": "/var/log/agent", "logprefix": "agent_", "logsuffix": ".log", "logsize": 5368709120,
          "logtotalsize": 10737418240, "loglevel": "info", "logretention": 86400},
  "limit": {"cpu": 0.5, "memory": 512},
  "collector": {"ifaceprefix": ["eth", "bond"],
                "diskstats": {"deviceName": {"whitelist": ["^sd"], "blacklist": ["^loop"]}},
                "filesys": {"fileSystem": {"blacklist": ["tmpfs"]}, "mountDevice": {"whitelist": ["^/dev"]},
                            "mountPoint": {"blacklist": ["^/proc"]}}},
  "http": {"enabled": true, "listen_port": 1988, "max_body_bytes": 1048576},
  "package": {"size": 100, "frequency": 5, "queuelen": 10000},
  "resend": {"enabled": true, "splittime": 300, "retentiontime": 86400, "datadir": "/data/r", "datadirgray": "/data/g"},
  "host": {"root": "/host"},
  "klog": {"path": "/var/log/syslog"},
  "unknown": {"anything": [1, 2, {"x": null}]}
})";

TEST(ParseConfigTest, ReadsEveryField) {
  auto cfg = ParseConfig(kFull);
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  EXPECT_EQ(cfg->Ip, "10.1.2.3");
  EXPECT_EQ(cfg->Zk, "127.0.0.1:2181,127.0.0.2:2181");
  EXPECT_EQ(cfg->Host.Root, "/host");
  EXPECT_EQ(cfg->Klog.Path, "/var/log/syslog");
  EXPECT_EQ(cfg->Plugin.Wget, "http://127.0.0.1/ping");
  EXPECT_EQ(cfg->Heartbeat.AliveInterval, 30);
  EXPECT_TRUE(cfg->Transfer.Enabled);
  EXPECT_EQ(cfg->Transfer.Gray, "/gray");
  EXPECT_EQ(cfg->Transfer.Token, "k-123");
  EXPECT_EQ(cfg->Interval.DiskIo, 5);
  EXPECT_EQ(cfg->Interval.Agent, 6);
  // Both log sizes exceed 32 bits, so they exercise the int64 fields.
  EXPECT_EQ(cfg->Log.Logsize, 5368709120);
  EXPECT_EQ(cfg->Log.Logtotalsize, 10737418240);
  EXPECT_DOUBLE_EQ(cfg->Limit.Cpu, 0.5);
  EXPECT_EQ(cfg->Limit.Memory, 512);
  EXPECT_EQ(cfg->Collector.IfacePrefix, (std::vector<std::string>{"eth", "bond"}));
  EXPECT_EQ(cfg->Collector.DiskStats.DeviceName.Blacklist, std::vector<std::string>{"^loop"});
  EXPECT_EQ(cfg->Collector.FileSys.MountPoint.Blacklist, std::vector<std::string>{"^/proc"});
  // fileSystem gives only a blacklist, so its whitelist stays empty.
  EXPECT_TRUE(cfg->Collector.FileSys.FileSystem.WhiteList.empty());
  EXPECT_EQ(cfg->Http.ListenPort, 1988);
  EXPECT_EQ(cfg->Http.MaxBodyBytes, 1048576);
  EXPECT_EQ(cfg->Package.Queuelen, 10000);
  EXPECT_EQ(cfg->Resender.Datadirgray, "/data/g");
}

TEST(ParseConfigTest, MatchesKeysWithoutRegardToCase) {
  auto lower = ParseConfig(R"({"transfer": {"addr": "t:1", "enabled": true},
      "collector": {"diskstats": {"devicename": {"whitelist": ["^sd"]}}}, "http": {"listen_port": 1}})");
  // Mixed and upper-case keys at every nesting level (section, field and nested filter names) must
  // land in the same fields as the lower-case text.
  auto odd = ParseConfig(R"({"Transfer": {"ADDR": "t:1", "Enabled": true},
      "COLLECTOR": {"DiskStats": {"DEVICENAME": {"WhiteList": ["^sd"]}}}, "Http": {"Listen_Port": 1}})");
  // Both parses get identical expectations, so any case-sensitive lookup shows up as a difference.
  for (const auto* cfg : {&lower, &odd}) {
    ASSERT_TRUE(cfg->ok()) << cfg->status();
    EXPECT_EQ((*cfg)->Transfer.Addr, "t:1");
    EXPECT_TRUE((*cfg)->Transfer.Enabled);
    EXPECT_EQ((*cfg)->Collector.DiskStats.DeviceName.WhiteList, std::vector<std::string>{"^sd"});
    EXPECT_EQ((*cfg)->Http.ListenPort, 1);
  }
}

TEST(ParseConfigTest, MissingValuesAndSections) {
  // Each text lacks or zeroes the fields checked below: an empty object, a null section, a JSON
  // null document, an empty klog path, and a zero or negative body limit.
  for (const char* text : {"{}", R"({"transfer": null, "http": {}})", "null", R"({"klog": {"path": ""}})",
                           R"({"http": {"max_body_bytes": 0}})", R"({"http": {"max_body_bytes": -5}})"}) {
    auto cfg = ParseConfig(text);
    ASSERT_TRUE(cfg.ok()) << text << ": " << cfg.status();
    EXPECT_EQ(cfg->Ip, "");
    EXPECT_FALSE(cfg->Transfer.Enabled);
    EXPECT_EQ(cfg->Http.ListenPort, 0);
    // 64 << 20 is 67108864; a zero or negative max_body_bytes falls back to it just as a missing
    // one does.
    EXPECT_EQ(cfg->Http.MaxBodyBytes, 64 << 20) << text;
    EXPECT_TRUE(cfg->Collector.IfacePrefix.empty());
    EXPECT_EQ(cfg->Transfer.Token, kDefaultUploadToken) << text;
    // Host.Root and Klog.Path get these fallbacks when missing or empty, unlike Ip, which stays
    // empty.
    EXPECT_EQ(cfg->Host.Root, "/") << text;
    EXPECT_EQ(cfg->Klog.Path, "/var/log/messages") << text;
  }
}

TEST(ParseConfigTest, DeepUnknownValueIsIgnored) {
  // 20000 nested arrays under an unknown key must be skipped without failing the parse, while the
  // same brackets as an unclosed whole document must not parse.
  const int depth = 20000;
  const std::string deep = R"({"zk": "z:1", "extra": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
  auto cfg = ParseConfig(deep);
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  EXPECT_EQ(cfg->Zk, "z:1");
  EXPECT_FALSE(ParseConfig(std::string(depth, '[')).ok());
}

TEST(ParseConfigTest, RejectsBadInput) {
  struct Case {
    const char* text;
    const char* want;  // part of the message
  } cases[] = {
      {"", "unexpected end of input"},
      {"not json", "parse error"},
      {R"({"ip": "1.2.3.4",})", "parse error"},
      {"[]", "json: cannot unmarshal array into config of type object"},
      {R"({"http": {"listen_port": "1988"}})",
       "json: cannot unmarshal string into config field http.listen_port of type int"},
      {R"({"transfer": {"enabled": "true"}})", "string into config field transfer.enabled of type bool"},
      {R"({"interval": {"cpu": 1.5}})", "number 1.5 into config field interval.cpu of type int"},
      {R"({"limit": {"memory": 3000000000}})", "number 3000000000 into config field limit.memory"},
      {R"({"log": {"logsize": 1e3}})", "into config field log.logsize of type int64"},
      {R"({"limit": {"cpu": "high"}})", "into config field limit.cpu of type float64"},
      {R"({"ip": 10})", "number into config field ip of type string"},
      {R"({"collector": {"ifaceprefix": "eth"}})", "string into config field collector.ifaceprefix of type []string"},
      {R"({"collector": {"ifaceprefix": ["eth", 1]}})", "collector.ifaceprefix[1] of type string"},
      {R"({"log": ["x"]})", "array into config field log of type object"},
      {R"({"http": {"enabled": 1}})", "number into config field http.enabled of type bool"},
  };
  // Messages name the field by its dotted path, with [i] for a list element, plus the JSON type
  // found; each case is matched by substring only.
  for (const auto& c : cases) {
    auto cfg = ParseConfig(c.text);
    ASSERT_FALSE(cfg.ok()) << c.text;
    EXPECT_NE(cfg.status().message().find(c.want), std::string_view::npos)
        << c.text << " -> " << cfg.status().message();
  }
}

TEST(ConfigToJsonTest, KeysOrderAndSecrets) {
  // A default record dumps every section and key in documented order, with empty or zero values
  // except max_body_bytes (67108864), and with no token key.
  EXPECT_EQ(ConfigToJson(GlobalConfig{}),
            R"({"ip":"","zk":"","plugin":{"dir":"","wget":""},)"
            R"("heartbeat":{"addr":"","ns":"","enabled":false,"interval":0,"timeout":0,"alive_interval":0},)"
            R"("transfer":{"addr":"","ns":"","gray":"","enabled":false,"interval":0,"timeout":0},)"
            R"("interval":{"cpu":0,"net":0,"mem":0,"load":0,"diskio":0,"agent":0},)"
            R"("log":{"logdir":"","logprefix":"","logsuffix":"","logsize":0,"logtotalsize":0,"loglevel":"",)"
            R"("logretention":0},"limit":{"cpu":0,"memory":0},)"
            R"("collector":{"ifaceprefix":[],"diskstats":{"deviceName":{"whitelist":[],"blacklist":[]}},)"
            R"("filesys":{"fileSystem":{"whitelist":[],"blacklist":[]},"mountDevice":{"whitelist":[],)"
            R"("blacklist":[]},"mountPoint":{"whitelist":[],"blacklist":[]}}},)"
            R"("http":{"enabled":false,"listen_port":0,"max_body_bytes":67108864},"package":{"size":0,"frequency":0,"queuelen":0},)"
            R"("resend":{"enabled":false,"splittime":0,"retentiontime":0,"datadir":"","datadirgray":""},)"
            R"("host":{"root":""},"klog":{"path":""}})");

  auto cfg = ParseConfig(kFull);
  ASSERT_TRUE(cfg.ok());
  cfg->Plugin.Dir = "<a & b>";
  const std::string dumped = ConfigToJson(*cfg);
  // The token "k-123" from kFull must appear nowhere in the dump.
  EXPECT_EQ(dumped.find("k-123"), std::string::npos);
  EXPECT_NE(dumped.find(R"("dir":"\u003ca \u0026 b\u003e")"), std::string::npos) << dumped;
  EXPECT_NE(dumped.find(R"("limit":{"cpu":0.5,"memory":512})"), std::string::npos) << dumped;

  // The dump reads back into the same record (the token falls back to its default).
  auto back = ParseConfig(dumped);
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ(back->Transfer.Token, kDefaultUploadToken);
  // With the token copied back, the re-dump must match the first dump exactly, and the escaped Dir
  // must read back as plain text.
  back->Transfer.Token = cfg->Transfer.Token;
  EXPECT_EQ(ConfigToJson(*back), dumped);
  EXPECT_EQ(back->Plugin.Dir, "<a & b>");
}

TEST(LoadConfigTest, Failures) {
  TempDir dir;
  // Three files fail at the parse step: empty text, non-JSON text and a port given as text. "file"
  // is a regular file that a case below uses as if it were a directory.
  WriteFile(dir.Sub("empty.json"), "");
  WriteFile(dir.Sub("text.json"), "ip = 10.0.0.1\n");
  WriteFile(dir.Sub("port.json"), R"({"http": {"listen_port": "1988"}})");
  WriteFile(dir.Sub("file"), "{}");
  const std::string prefix = "[ERROR][config][LoadConfig] ";
  const std::string not_existent = " is not existent. maybe you need `mv cfg.example.json cfg.json`";
  struct Case {
    std::string path;
    std::string want;  // whole message, or its beginning when it ends in "fail: "
  } cases[] = {
      {"", prefix + "use -c to specify configuration file"},
      {dir.Sub("missing.json"), prefix + "config file: " + dir.Sub("missing.json") + not_existent},
      {dir.Sub("file/cfg.json"), prefix + "config file: " + dir.Sub("file/cfg.json") + not_existent},
      {dir.path(), prefix + "read config file: " + dir.path() + " fail: read " + dir.path() + ": is a directory"},
      {dir.Sub("empty.json"), prefix + "parse config file: " + dir.Sub("empty.json") + " fail: "},
      {dir.Sub("text.json"), prefix + "parse config file: " + dir.Sub("text.json") + " fail: "},
      {dir.Sub("port.json"), prefix + "parse config file: " + dir.Sub("port.json") +
                                 " fail: json: cannot unmarshal string into config field http.listen_port of type int"},
  };
  for (const auto& c : cases) {
    GlobalConfig before;
    before.Ip = "10.9.9.9";
    ConfigStore store(before);
    absl::Status st = LoadConfigInto(store, c.path);
    ASSERT_FALSE(st.ok()) << c.path;
    // For these files the parser's own wording is not pinned; the case checks only that some error
    // text follows the prefix.
    if (c.want.ends_with("fail: ")) {
      EXPECT_TRUE(absl::StartsWith(st.message(), c.want)) << st.message();
      EXPECT_GT(st.message().size(), c.want.size());
    } else {
      EXPECT_EQ(st.message(), c.want);
    }
    EXPECT_EQ(store.Get()->Ip, "10.9.9.9") << "nothing installed on failure";
  }
}

// Only a regular file of at most kMaxConfigBytes is read: a device, a FIFO (which would
// block until a writer comes) and a huge file fail at once with a clear message.
TEST(LoadConfigTest, OnlyRegularFilesUpToALimit) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.Sub("fifo.json").c_str(), 0600), 0);
  {
    int fd = ::open(dir.Sub("big.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // One byte over kMaxConfigBytes, so only the size limit can reject it.
    ASSERT_EQ(::ftruncate(fd, (int64_t{64} << 20) + 1), 0);  // sparse: no disk used
    ::close(fd);
  }
  const std::string prefix = "[ERROR][config][LoadConfig] read config file: ";
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/dev/zero", prefix + "/dev/zero fail: read /dev/zero: not a regular file"},
      {dir.Sub("fifo.json"), prefix + dir.Sub("fifo.json") + " fail: read " + dir.Sub("fifo.json") +
                                 ": not a regular file"},
      {dir.Sub("big.json"), prefix + dir.Sub("big.json") + " fail: read " + dir.Sub("big.json") +
                                ": larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ConfigStore store;
    // Loading runs on another thread, so a hang on the FIFO becomes a failure after 10 seconds
    // instead of a stuck run.
    auto done = std::async(std::launch::async, [&] { return LoadConfigInto(store, c.path); });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Release a reader stuck on the FIFO so the test can end.
      int fd = ::open(dir.Sub("fifo.json").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "loading did not end within 10 s";
    }
    // done.get() waits for the load to end, which the non-blocking writer open above makes
    // possible even if the FIFO read had hung.
    EXPECT_EQ(done.get().message(), c.want);
  }
}

// A broken file's text is echoed in the message only in part.
TEST(LoadConfigTest, EchoedInputIsCut) {
  TempDir dir;
  // An unterminated string of 200000 bytes makes the parse error quote a long stretch of input,
  // which CutEcho must shorten.
  WriteFile(dir.Sub("long.json"), "{\"ip\": \"" + std::string(200000, 'a'));
  ConfigStore store;
  absl::Status st = LoadConfigInto(store, dir.Sub("long.json"));
  const std::string head = "[ERROR][config][LoadConfig] parse config file: " + dir.Sub("long.json") + " fail: ";
  ASSERT_TRUE(absl::StartsWith(st.message(), head)) << st.message().substr(0, 400);
  // kMaxEchoBytes of quoted text plus the cut note must fit within 400 bytes past the fixed head.
  EXPECT_LE(st.message().size(), head.size() + 400);
  EXPECT_TRUE(absl::StrContains(st.message(), "bytes cut")) << st.message();
}

TEST(LoadConfigTest, UnreadableFile) {
  // Root bypasses permission bits, so the open would succeed and this case cannot be shown.
  if (geteuid() == 0) GTEST_SKIP() << "root reads files without permission";
  TempDir dir;
  WriteFile(dir.Sub("cfg.json"), "{}");
  // Mode 0 clears every permission bit, so opening for reading fails with permission denied.
  ASSERT_EQ(chmod(dir.Sub("cfg.json").c_str(), 0), 0);
  ConfigStore store;
  EXPECT_EQ(LoadConfigInto(store, dir.Sub("cfg.json")).message(),
            "[ERROR][config][LoadConfig] read config file: " + dir.Sub("cfg.json") + " fail: open " +
                dir.Sub("cfg.json") + ": permission denied");
}

TEST(LoadConfigTest, InstallsRecordAndPath) {
  TempDir dir;
  WriteFile(dir.Sub("cfg.json"), kFull);
  ConfigStore store;
  ::testing::internal::CaptureStderr();
  LoadConfig(store, dir.Sub("cfg.json"), true);
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("[INFO][config][LoadConfig] read config file: " + dir.Sub("cfg.json") + " success\n"),
            std::string::npos)
      << console;
  EXPECT_EQ(store.ConfigFile(), dir.Sub("cfg.json"));
  EXPECT_EQ(store.Get()->Http.ListenPort, 1988);

  // A failed reload keeps the record but remembers the path it was given.
  WriteFile(dir.Sub("bad.json"), "{");
  EXPECT_FALSE(LoadConfigInto(store, dir.Sub("bad.json")).ok());
  EXPECT_EQ(store.ConfigFile(), dir.Sub("bad.json"));
  EXPECT_EQ(store.Get()->Http.ListenPort, 1988);
}

TEST(LoadConfigDeathTest, FailureEndsProcessWithStatusOne) {
  // The threadsafe style re-runs the binary for the child instead of forking a process that may
  // already have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  WriteFile(dir.Sub("cfg.json"), R"({"http": {"listen_port": "1988"}})");
  ConfigStore store;
  EXPECT_EXIT(LoadConfig(store, dir.Sub("cfg.json"), true), ::testing::ExitedWithCode(1),
              "\\[ERROR\\]\\[config\\]\\[LoadConfig\\] parse config file: .*cfg.json fail: json: cannot unmarshal");
}

// Lines logged before a failed load (a reload through the management API) reach the log
// file before the process ends.
TEST(LoadConfigDeathTest, FailureFlushesTheLog) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this test's directory
  TempDir dir;
  ConfigStore store;
  log::ResetForTest();  // no logger (nor its writer thread) is carried into the child
  EXPECT_EXIT(
      {
        if (log::TryInitLogger({dir.Sub("log"), "t_", ".log", 1, "INFO"}).ok()) {
          for (int i = 0; i < 300; ++i) log::INFOF("line {}", i);
        }
        LoadConfig(store, dir.Sub("missing.json"), false);
      },
      ::testing::ExitedWithCode(1), "is not existent");
  std::string text;
  // Every file in the log directory is read, so the count holds however the lines are spread
  // across files.
  for (const auto& e : std::filesystem::directory_iterator(dir.Sub("log"))) text += vexolt::testing::ReadFile(e.path());
  // Exactly 300 newlines means every line logged in the child reached disk and no other line was
  // written there.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 300);
}

}  // namespace
}  // namespace vexolt::config
