/*
 * Builds the agent's self-monitoring points and the factories that register them. AgentMetrics
 * reads CPU from the shared ProcessCpuTable and memory through GetMemUsage for the agent, then for
 * the updater when getPid finds it. CheckAddr probes the plugin download address with libcurl.
 * FilledDataMetrics sizes the spool through du in a shell. AgentCollector pairs the AgentMetrics
 * collector with a sampler that writes the same table; the collector only reads it. The other
 * factories capture a configuration accessor or the counters in their lambdas.
 */
#include "agent/funcs/agent_metrics.h"

#include <absl/strings/ascii.h>
#include <absl/strings/numbers.h>
#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "agent/grpc/counters.h"
#include "agent/toolkits/sys/du.h"
#include "log/log.h"

namespace vexolt::funcs {

MetricList AgentMetrics(const ProcessEnv& env, const ProcessCpuTable& table) {
  const std::vector<std::string> no_tags;
  const double cpu = table.getProcessStat(env.own_pid);
  // When GetMemUsage yields no value, the memory point is 0 rather than missing.
  const double mem = GetMemUsage(env.self, env.own_pid).value_or(0);
  MetricList out;
  out.push_back(GaugeValue("sys.host.agent.alive", 1, no_tags));
  out.push_back(GaugeValue("sys.host.agent.cpu.usage", cpu, no_tags));
  out.push_back(GaugeValue("sys.host.agent.memory.used", mem, no_tags));
  auto updater = getPid(env.runner);
  // If the updater lookup fails, only the three agent points are returned and the error is logged.
  if (!updater.ok()) {
    log::ERRORF("[funcs][AgentMetrics] get agent update pid failed: {}", std::string(updater.status().message()));
    return out;
  }
  int32_t pid = 0;
  (void)absl::SimpleAtoi(*updater, &pid);
  out.push_back(GaugeValue("sys.host.agentupdate.cpu.usage", table.getProcessStat(pid), no_tags));
  out.push_back(GaugeValue("sys.host.agentupdate.memory.used", GetMemUsage(env.self, pid).value_or(0), no_tags));
  return out;
}

namespace {

// The body is not needed: the first piece of it ends the transfer (a response has arrived).
size_t DiscardBody(char*, size_t, size_t, void*) { return 0; }

}  // namespace

bool CheckAddr(const std::string& wholePath) {
  // The unique_ptr frees the handle on every return path.
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return false;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, wholePath.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // NOSIGNAL keeps libcurl from using signals for its time-out, which matters in a threaded
  // process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // kCheckAddrTimeout of 5 s becomes 5000 ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(kCheckAddrTimeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Discarding the body makes the transfer end with a write error once data arrives, so rc alone
  // would not show success.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DiscardBody);
  const CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // Any HTTP status counts, 404 included. A refused connection or a failed name lookup leaves both
  // rc failing and code at 0.
  return rc == CURLE_OK || code > 0;
}

MetricList AgentAddrResolution(const std::string& wget) {
  MetricList out;
  // The value is inverted: 0 means the address answered, 1 means it did not.
  out.push_back(GaugeValue("sys.host.agent.addr.resolution", CheckAddr(wget) ? 0 : 1, {}));
  return out;
}

MetricList AgentRetry(const grpc::TransferCounters& counters) {
  MetricList out;
  out.push_back(GaugeValue("sys.host.agent.retry", static_cast<double>(counters.TransferRetryNum.load()), {}));
  out.push_back(GaugeValue("sys.host.agent.gray.retry", static_cast<double>(counters.TransferGrayRetryNum.load()), {}));
  return out;
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'') {
      // Each quote closes the word, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  return out + "'";
}

MetricList FilledDataMetrics(plugins::CommandRunner& runner, const std::string& datadir) {
  double volume = 0;
  struct stat st;
  // A missing directory skips the command entirely and reports 0.
  if (stat(datadir.c_str(), &st) == 0) {
    // du -b sums apparent bytes, and awk truncates to whole MiB: 1572864 bytes is 1.5 MiB and
    // prints 1. A directory with sub-directories prints one line for each, which then fails to
    // parse.
    const std::string cmd = "du -b " + ShellQuote(datadir) + " | awk '{print int($1/1024/1024)}'";
    auto out = getCmdOutBytes(runner, cmd);
    // A failed command is treated as empty text, which fails to parse and is logged below.
    const std::string text(absl::StripAsciiWhitespace(out.ok() ? *out : std::string()));
    if (auto megabytes = sys::parseDuMegabytes(text)) {
      volume = *megabytes;
    } else {
      // Only the first 200 characters of the output are logged.
      log::ERRORF("[funcs][ProcessMetrics] strconv.ParseFloat failed: strconv.ParseFloat: parsing {:?}: invalid syntax",
                  text.substr(0, 200));
      volume = 0;
    }
  }
  MetricList out;
  out.push_back(GaugeValue("sys.host.filled.data.volume", volume, {}));
  return out;
}

CollectorSet AgentCollector(const CollectorEnv& env) {
  auto runner = RunnerOf(env);
  auto table = std::make_shared<ProcessCpuTable>();
  // getpid is taken once here, so own_pid is the agent's pid for the lifetime of these closures.
  auto penv = std::make_shared<ProcessEnv>(ProcessEnv{env.self_paths, env.clock, *runner, getpid()});
  CollectorSet set;
  set.Collectors.push_back(
      {"agent/funcs.AgentMetrics", AlwaysList([runner, table, penv] { return AgentMetrics(*penv, *table); })});
  // The sampler and the collector share table: UpdateProcessStat fills it, and AgentMetrics reads
  // whatever the last step stored.
  set.Samplers.push_back({"process",
                          [runner, table, penv](std::stop_token st) { UpdateProcessStat(*penv, *table, st); },
                          IntervalPause(env, [](config::GlobalConfig& c) -> int& { return c.Interval.Agent; }, 10)});
  return set;
}

namespace {
// The configuration when a collector runs: the live one, or the snapshot in tests.
std::function<config::ConfigPtr()> Current(const CollectorEnv& env) {
  // The live store is read on every call, so a configuration change applies from the next
  // collection on.
  return [store = env.store, snapshot = env.config] { return store != nullptr ? store->Get() : snapshot; };
}
}  // namespace

CollectorSet AgentAddrCollector(const CollectorEnv& env) {
  return {{{"agent/funcs.AgentAddrResolution",
            AlwaysList([cfg = Current(env)] { return AgentAddrResolution(cfg()->Plugin.Wget); })}},
          {}};
}

CollectorSet AgentRetryCollector(const CollectorEnv& env) {
  // Without transfer counters the set is empty, and no retry collector is registered.
  if (env.transfer == nullptr) return {};
  return {{{"agent/funcs.AgentRetry", AlwaysList([c = env.transfer] { return AgentRetry(*c); })}}, {}};
}

CollectorSet FilledDataCollector(const CollectorEnv& env) {
  auto runner = RunnerOf(env);
  return {{{"agent/funcs.FilledDataMetrics",
            AlwaysList([runner, cfg = Current(env)] { return FilledDataMetrics(*runner, cfg()->Resender.Datadir); })}},
          {}};
}

}  // namespace vexolt::funcs
