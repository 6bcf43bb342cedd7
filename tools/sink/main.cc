// agent-sink: a development upstream that answers the agent's Transfer and HeartBeater calls
// on a loopback address, records what it receives and, on request, registers itself as a
// name node in ZooKeeper so the agent finds it through its name service.

#include <signal.h>
#include <zookeeper/zookeeper.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <charconv>
#include <fstream>
#include <sstream>
#include <fmt/format.h>

#include "sink/sink_server.h"
#include "sink/zk_register.h"

namespace {

// The --help text, written to stdout unchanged; the flag names, ranges and defaults it gives are
// the ones ParseFlags checks, so a change to either should be made in both.
constexpr std::string_view kUsage = R"(usage: agent-sink [flags]

A development upstream for the agent: serves vexolt.Transfer (Update, StringUpdate) and
vexolt.HeartBeater (HeartbeatAlive, KernelLogConf) on a loopback address and records every
request.

  --listen HOST:PORT   address to listen on; loopback only (default 127.0.0.1:0, a free port)
  --record FILE|-      append every request as one JSON line to FILE, or to stdout with "-";
                       the upload token is never written (default: record nothing)
  --fail CODE          answer every call with this gRPC status code (1..16; 0 = succeed)
  --delay-ms N         wait N milliseconds before answering each call (at most 600000)
  --invalid N|all      report N (or all) points of each Update/StringUpdate as invalid
  --latency N          the Latency value of Update/StringUpdate replies (default 0)
  --klog-conf FILE     answer KernelLogConf with the kernel-log keywords of FILE: one
                       "<id> <name> <shortname>" per line (name: an RE2 expression, blanks
                       allowed; shortname: the last word); "#" lines and empty lines are
                       skipped (default: no keywords)
  --zk HOST:PORT[,..]  ZooKeeper servers to register with (needs --register)
  --register PATH      register this sink as an ephemeral name node under PATH; may be
                       repeated; missing parent nodes are created
  --help               print this text

Runs until SIGINT or SIGTERM.
)";

// Parsed command line: sink goes to the SinkServer constructor, while fail, delay_ms, invalid,
// latency and klog_confs go to its setters before Start; invalid is -1 for "all"; zk and
// register_paths are only used together.
struct Flags {
  vexolt::sink::SinkOptions sink;
  int fail = 0;
  int64_t delay_ms = 0;
  int64_t invalid = 0;
  int64_t latency = 0;
  std::string zk;
  std::vector<std::string> register_paths;
  vexolt::KernelLogConfResponse klog_confs;
};

// Exits with status 2 for usage errors, unlike the 1 that main returns when the sink or the
// registrar cannot start.
[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "agent-sink: %s\n%s", msg.c_str(), "run agent-sink --help for usage\n");
  std::exit(2);
}

// Accepts "--flag value" and "--flag=value".
Flags ParseFlags(int argc, char** argv) {
  Flags f;
  // main never reads kept requests back, so they are not stored; recording goes through --record
  // instead.
  f.sink.keep_requests = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      std::exit(0);
    }
    std::string name(arg);
    std::string value;
    bool has_value = false;
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = std::string(arg.substr(0, eq));
      value = std::string(arg.substr(eq + 1));
      has_value = true;
    }
    // Returns the inline value, or else consumes the next argument (advancing i so the loop skips
    // it); dies if the flag is the last argument.
    auto take = [&]() -> std::string {
      if (has_value) return value;
      if (i + 1 >= argc) Die(fmt::format("flag {} needs a value", name));
      return argv[++i];
    };
    // The whole value must be a base-10 integer in lo..hi: "50ms" fails because end stops before
    // "ms", and "-1" fails for --delay-ms because lo is 0.
    auto take_int = [&](int64_t lo, int64_t hi) -> int64_t {
      const std::string v = take();
      int64_t n = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < lo || n > hi) {
        Die(fmt::format("flag {}: \"{}\" is not a number in {}..{}", name, v, lo, hi));
      }
      return n;
    };
    if (name == "--listen") {
      f.sink.listen = take();
    } else if (name == "--record") {
      f.sink.record_path = take();
    } else if (name == "--fail") {
      f.fail = static_cast<int>(take_int(0, 16));
    } else if (name == "--delay-ms") {
      f.delay_ms = take_int(0, 600000);
    } else if (name == "--invalid") {
      // "all" is checked before take, so both "--invalid all" and "--invalid=all" give -1; the
      // next argument is consumed here only when it is "all", otherwise take_int reads it.
      if (has_value ? value == "all" : (i + 1 < argc && std::string_view(argv[i + 1]) == "all")) {
        if (!has_value) ++i;
        f.invalid = -1;
      } else {
        f.invalid = take_int(0, INT64_MAX);
      }
    } else if (name == "--latency") {
      f.latency = take_int(INT64_MIN, INT64_MAX);
    } else if (name == "--klog-conf") {
      const std::string path = take();
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      // The ifstream sets its failbit when the file cannot be opened, which is checked here; an
      // empty readable file passes and gives no keywords.
      if (!in) Die(fmt::format("--klog-conf: cannot read \"{}\"", path));
      // The file is parsed before anything starts, so a bad line exits with status 2 before the
      // sink listens.
      auto confs = vexolt::sink::ParseKlogConfText(text.str());
      if (!confs.ok()) Die(fmt::format("--klog-conf {}: {}", path, std::string(confs.status().message())));
      f.klog_confs = *std::move(confs);
    } else if (name == "--zk") {
      f.zk = take();
    } else if (name == "--register") {
      f.register_paths.push_back(take());
    } else {
      Die(fmt::format("unknown argument \"{}\"", arg));
    }
  }
  // --zk and --register only make sense together, so either one alone is a usage error.
  if (!f.register_paths.empty() && f.zk.empty()) Die("--register needs --zk");
  if (f.register_paths.empty() && !f.zk.empty()) Die("--zk needs at least one --register PATH");
  for (const std::string& p : f.register_paths) {
    if (!vexolt::sink::ValidZkPath(p)) Die(fmt::format("--register: \"{}\" is not a ZooKeeper path", p));
  }
  return f;
}

}  // namespace

// Parses flags, starts the sink, optionally registers it in ZooKeeper, then blocks until a stop
// signal and shuts down in reverse order.
int main(int argc, char** argv) {
  Flags flags = ParseFlags(argc, argv);

  // Block the stop signals before any thread starts, so only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // The behaviour setters run before Start, so the very first call already sees the configured
  // failure, delay, invalid count, latency and keywords.
  vexolt::sink::SinkServer sink(flags.sink);
  sink.SetFailCode(flags.fail);
  sink.SetDelay(std::chrono::milliseconds(flags.delay_ms));
  sink.SetInvalid(flags.invalid);
  sink.SetLatency(flags.latency);
  sink.SetKlogConfs(flags.klog_confs);
  if (absl::Status st = sink.Start(); !st.ok()) {
    std::fprintf(stderr, "agent-sink: %s\n", std::string(st.message()).c_str());
    return 1;
  }

  std::unique_ptr<vexolt::sink::ZkRegistrar> registrar;
  if (!flags.zk.empty()) {
    // Limits the ZooKeeper C client's own logging to errors.
    zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
    auto split = vexolt::sink::SplitLoopbackAddress(sink.address());
    vexolt::sink::ZkRegistrar::Options zk;
    zk.servers = flags.zk;
    zk.paths = flags.register_paths;
    zk.ip = split.ok() ? split->host : "127.0.0.1";
    zk.port = sink.port();
    registrar = std::make_unique<vexolt::sink::ZkRegistrar>(zk);
    if (absl::Status st = registrar->Start(); !st.ok()) {
      std::fprintf(stderr, "agent-sink: %s\n", std::string(st.message()).c_str());
      // The already-started sink is stopped before exiting, so a failed registration leaves
      // nothing listening.
      sink.Stop();
      return 1;
    }
  }

  // Printed only after the sink and any registration have started, so a script can wait for this
  // line.
  std::fprintf(stderr, "agent-sink listening on %s\n", sink.address().c_str());
  std::fflush(stderr);

  int sig = 0;
  // Returns with the signal number once SIGINT or SIGTERM arrives; the registrar is stopped before
  // the sink, the reverse of the start order.
  sigwait(&stop_signals, &sig);
  std::fprintf(stderr, "agent-sink: signal %d, stopping\n", sig);
  if (registrar) registrar->Stop();
  sink.Stop();
  return 0;
}
