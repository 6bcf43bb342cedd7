// Crash consistency of the spool: the upload pipeline is killed with SIGKILL at random
// moments while it spools and resends, and restarted, round after round. Afterwards every
// point that reached a spool file has been delivered (or was in the torn last line of a
// file), nothing torn or corrupt was ever sent, and nothing outside the spool directory
// changed. 100 rounds; a slow (sanitizer) build stops the rounds early at a time bound.

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sink/sink_server.h"
#include "testing/process.h"
#include "testing/spool_points.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace vexolt {
namespace {

using namespace std::chrono_literals;
using testing::DriverKey;
using testing::TempDir;

constexpr int kCrashRounds = 100;
// Rounds stop early once this much time is spent (slow builds: sanitizers); a normal build
// runs all of them in well under it.
constexpr auto kCrashRoundBudget = std::chrono::seconds(50);
constexpr int64_t kCrashScale = 200;  // the driver's clock runs this much faster

std::string CrashDriverConfig(const TempDir& dir, const std::string& sink_addr) {
  // Batches of 1000 points (about 150 KB, dozens of writes) leave room for a kill between
  // two writes of one batch. The split time (240 s, 1.2 s real) makes files eligible for
  // resending a few rounds after they were written.
  return fmt::format(R"({{
    "ip": "127.0.0.2",
    "transfer": {{"enabled": true, "addr": "{}", "timeout": 2}},
    "log": {{"logdir": "{}", "loglevel": "INFO"}},
    "resend": {{"enabled": true, "datadir": "{}", "splittime": 240, "retentiontime": 1000000000}},
    "package": {{"size": 1000, "frequency": 60, "queuelen": 1000000}}
  }})",
                     sink_addr, dir.Sub("agent-log"), dir.Sub("spool"));
}

// Waits (bounded) for the next change of a file in the watched directory.
class CrashSpoolWatch {
 public:
  explicit CrashSpoolWatch(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_MODIFY);
  }
  ~CrashSpoolWatch() {
    if (fd_ >= 0) close(fd_);
  }
  // Forgets the changes seen so far.
  void Drain() {
    char buf[4096];
    while (fd_ >= 0 && read(fd_, buf, sizeof buf) > 0) {
    }
  }
  // True when a file changed within timeout.
  bool Next(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

 private:
  int fd_;
};

TEST(SpoolCrashTest, KilledWhileSpoolingLosesOnlyTornLinesAndSendsNothingBroken) {
  sink::SinkServer sink;
  ASSERT_TRUE(sink.Start().ok());
  TempDir dir;
  const std::string spool = dir.Sub("spool");
  const std::string logdir = dir.Sub("agent-log");
  testing::WriteFile(dir.Sub("cfg.json"), CrashDriverConfig(dir, sink.address()));
  std::filesystem::create_directories(spool);
  const auto outside_before = testing::TreeSnapshot(dir.path(), {spool, logdir});

  const int64_t epoch =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto driver = [&](int run, int rate) {
    return std::make_unique<testing::Process>(
        std::vector<std::string>{testing::BinaryPath("spool-driver"), "-c", dir.Sub("cfg.json"), "--epoch",
                                 std::to_string(epoch), "--scale", std::to_string(kCrashScale), "--run",
                                 std::to_string(run), "--rate", std::to_string(rate)},
        dir.path());
  };

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::printf("[crash] seed %u\n", seed);
  CrashSpoolWatch watch(spool);

  std::set<DriverKey> spooled;                              // seen in a whole spool line
  std::map<std::pair<std::string, int64_t>, std::string> torn;  // (file, size) -> torn text
  int64_t produced = 0;
  int kills_on_write = 0;
  testing::SpoolTail tail;
  auto look = [&] {
    auto content = tail.Read(spool);
    spooled.insert(content.points.begin(), content.points.end());
    return content;
  };

  const auto began = std::chrono::steady_clock::now();
  int rounds = 0;
  int idle_rounds = 0;  // killed before the pipeline spooled or delivered anything
  for (; rounds < kCrashRounds && std::chrono::steady_clock::now() - began < kCrashRoundBudget; ++rounds) {
    const int round = rounds;
    // Mostly failing, so batches are spooled; sometimes up, so files are resent (and a kill
    // may fall between a delivery and its record).
    sink.SetFailCode(std::uniform_int_distribution<int>(0, 2)(rng) == 0 ? 0 : 14);
    const int64_t delivered_before = sink.PointsReceived();
    watch.Drain();
    auto p = driver(round, 100);
    ASSERT_TRUE(p->WaitForOutput("ready", 20s)) << p->Stderr();
    // The random moment falls after the pipeline got going: its first spool write or
    // delivery.
    if (!testing::WaitFor([&] { return watch.Next(0ms) || sink.PointsReceived() > delivered_before; }, 10s, 5ms)) {
      ++idle_rounds;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(rng)));
    if (round % 2 == 1) {
      // Aim at a write in progress: kill right after the next change of a spool file.
      watch.Drain();
      if (watch.Next(200ms)) ++kills_on_write;
    } else {
      look();  // whole lines may be resent and deleted before the kill
    }
    p->Signal(SIGKILL);
    ASSERT_TRUE(p->Wait(10s));
    EXPECT_EQ(p->exit_code(), 128 + SIGKILL) << p->Stderr();
    produced += testing::LastProduced(p->Stdout());
    auto content = look();
    for (const auto& [file, t] : content.torn) torn[{file, t.second}] = t.first;
  }

  const auto rounds_took = std::chrono::steady_clock::now() - began;
  // The upstream is back: a last run without new points resends everything.
  sink.SetFailCode(0);
  auto last = driver(rounds, 0);
  ASSERT_TRUE(last->WaitForOutput("ready", 20s)) << last->Stderr();
  ASSERT_TRUE(testing::WaitFor([&] { return testing::SpoolFileNames(spool).empty(); }, 120s))
      << "spool not resent: " << testing::SpoolFileNames(spool).size() << " files left";
  const auto drain_took = std::chrono::steady_clock::now() - began - rounds_took;
  last->Signal(SIGKILL);
  ASSERT_TRUE(last->Wait(10s));

  int64_t broken = 0;
  const auto received = testing::ReceivedDriverPoints(sink, &broken);
  EXPECT_EQ(broken, 0) << "torn or corrupt points were sent";

  std::set<DriverKey> lost_torn;
  for (const auto& [where, text] : torn) {
    DriverKey key;
    if (testing::TornLineKey(text, &key) && !received.count(key)) lost_torn.insert(key);
  }
  int64_t missing = 0;
  for (const auto& key : spooled) {
    if (received.count(key)) continue;
    if (++missing <= 5) ADD_FAILURE() << "spooled point run " << key.first << " seq " << key.second << " never arrived";
  }
  EXPECT_EQ(missing, 0);
  EXPECT_GT(spooled.size(), 0u) << "nothing was spooled";
  EXPECT_GT(received.size(), 0u) << "nothing was delivered";
  int64_t duplicated = 0;
  for (const auto& [key, n] : received) duplicated += n - 1;

  // Nothing left behind in the spool directory, nothing changed outside it.
  std::string left;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(spool, ec)) left += " " + e.path().filename().string();
  EXPECT_EQ(left, "") << "left in the spool";
  EXPECT_EQ(testing::TreeSnapshot(dir.path(), {spool, logdir}), outside_before);

  const int64_t delivered = static_cast<int64_t>(received.size());
  const int64_t torn_lost = static_cast<int64_t>(torn.size());  // each torn line is one point cut short
  // Lines that were skipped when read back (torn lines, ended or not).
  const std::string log = testing::AgentLog(logdir);
  int64_t skipped = 0;
  for (size_t p = log.find("[receiver][ReadThroughBuff] unmarshal failed"); p != std::string::npos;
       p = log.find("[receiver][ReadThroughBuff] unmarshal failed", p + 1)) {
    ++skipped;
  }
  auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  std::printf(
      "[crash] rounds %d (%d killed right after a spool write began, %d before any spooling or delivery), seed %u; "
      "points produced %lld, "
      "delivered %lld, duplicated %lld; lost after reaching a spool file %lld: in torn lines %lld (%zu of them "
      "named by their text; %lld broken lines skipped when read back), from whole lines %lld; never reached a spool file (in memory at a kill) %lld; "
      "rounds took %lld ms, the resend after them %lld ms\n",
      rounds, kills_on_write, idle_rounds, seed, static_cast<long long>(produced), static_cast<long long>(delivered),
      static_cast<long long>(duplicated), static_cast<long long>(torn_lost + missing), static_cast<long long>(torn_lost),
      lost_torn.size(), static_cast<long long>(skipped), static_cast<long long>(missing),
      static_cast<long long>(produced - delivered - torn_lost - missing), ms(rounds_took), ms(drain_took));
}

}  // namespace
}  // namespace vexolt
