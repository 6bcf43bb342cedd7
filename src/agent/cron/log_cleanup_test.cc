/*
 * Tests RankLogName directly and LogCleaner passes against temporary directories. The fixture
 * points the logger at a separate directory so the cleaner's own lines can be read back. It keeps
 * a ConfigStore and a FakeClock set to a whole second. Make creates files whose mtime lies a
 * chosen number of seconds before that fake now. Most tests call CleanOnce on the test thread; the
 * last runs the periodic task and steps the fake clock.
 */
#include "agent/cron/log_cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "testing/temp_dir.h"

namespace vexolt::cron {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using vexolt::testing::ReadFile;
using vexolt::testing::TempDir;
using vexolt::testing::WriteFile;

// Waits (really, at most 10 s) until pred holds.
bool WaitUntil(const std::function<bool()>& pred) {
  // Uses the real steady clock, not the fake one the cleaner sees.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class LogCleanerTest : public ::testing::Test {
 protected:
  LogCleanerTest() {
    // The cleaner's own lines go to a separate directory.
    EXPECT_TRUE(log::TryInitLogger(log::Options{logs_.path(), "own_", ".log", 1, "DEBUG"}).ok());
  }
  ~LogCleanerTest() override { log::ResetForTest(); }

  void Configure(const std::string& prefix, int64_t total, int64_t size, int retention) {
    store_.Update([&](config::GlobalConfig& c) {
      c.Log.Logdir = dir_.path();
      c.Log.Logprefix = prefix;
      c.Log.Logtotalsize = total;
      c.Log.Logsize = size;
      c.Log.Logretention = retention;
    });
  }
  // A file in the watched directory modified age seconds before the fake now.
  void Make(const std::string& name, int age_sec) {
    std::string p = dir_.Sub(name);
    WriteFile(p, "x");
    // Access and modification times are both set to the fake now minus age; with the fake clock on
    // a whole second, ages are exact.
    auto t = std::chrono::system_clock::to_time_t(clock_.Now() - seconds(age_sec));
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  std::set<std::string> Left() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.insert(e.path().filename().string());
    return out;
  }
  // The cleaner's log lines (headers cut).
  std::vector<std::string> OwnLines() {
    log::Flush();
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(logs_.path())) {
      std::istringstream in(ReadFile(e.path().string()));
      // Keeps the text after the first "] ", which begins at the level tag.
      for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find("] ") + 2));
    }
    return out;
  }

  TempDir dir_;
  TempDir logs_;
  config::ConfigStore store_;
  // Floored to whole seconds to match the second-resolution times Make sets.
  common::FakeClock clock_{std::chrono::floor<seconds>(std::chrono::system_clock::now())};
  LogCleaner cleaner_{store_, clock_};
};

TEST(RankLogNameTest, Cases) {
  struct Case {
    const char* name;
    const char* prefix;
    const char* suffix;
    std::optional<LogRank> want;
  } cases[] = {
      {"tessaro_2024030512.log", "tessaro_", ".log", LogRank{20240305, 12}},
      {"a-202403050", "a-", "", LogRank{20240305, 0}},
      {"a-202403051.txt", "a-", ".txt", LogRank{20240305, 1}},
      {"a-202403051.log.1", "a-", ".log", std::nullopt},   // renamed by a rotation tool
      {"a-202403051.log.gz", "a-", ".log", std::nullopt},
      {"a-20240305.log", "a-", ".log", std::nullopt},      // no index
      {"a-2024030x1.log", "a-", ".log", std::nullopt},
      {"a-202403051x.log", "a-", ".log", std::nullopt},
      {"a-notes.txt", "a-", ".log", std::nullopt},
      {"b-202403051.log", "a-", ".log", std::nullopt},
      {"fatal.log", "", ".log", std::nullopt},
      {"a-20240305999999999999999999999.log", "a-", ".log", std::nullopt},
  };
  // Cases cover an empty suffix (index 0), text after the suffix, a missing index, non-digits, a
  // wrong or absent prefix, and an index too large for uint64_t.
  for (const Case& c : cases) EXPECT_EQ(RankLogName(c.name, c.prefix, c.suffix), c.want) << c.name;
  // The date compares first, so 20240131 index 9 ranks below 20240201 index 0.
  EXPECT_LT(RankLogName("a-202401319.log", "a-", ".log"), RankLogName("a-202402010.log", "a-", ".log"));
  // The index compares as a number: 9 ranks below 10, although "10" sorts first as text.
  EXPECT_LT(RankLogName("a-202402019.log", "a-", ".log"), RankLogName("a-2024020110.log", "a-", ".log"));
}

TEST_F(LogCleanerTest, RetentionFloorRemovesOldFilesAndIsWrittenBack) {
  // Retention 0 is raised to 3600, so the 3601 s old file goes and the 3500 s one stays.
  Configure("tessaro_", 5000, 50, 0);
  Make("tessaro_202403050.log", 3601);
  Make("tessaro_202403051.log", 3500);
  cleaner_.CleanOnce();
  EXPECT_THAT(Left(), UnorderedElementsAre("tessaro_202403051.log"));
  EXPECT_EQ(store_.Get()->Log.Logretention, 3600);
  EXPECT_THAT(OwnLines(), ElementsAre("[INFO][cron][CleanLog] remove log " + dir_.Sub("tessaro_202403050.log") +
                                      " success"));
}

TEST_F(LogCleanerTest, LongerRetentionKept) {
  // 7200 is above the floor and stays; only the 7300 s old file is past it.
  Configure("tessaro_", 5000, 50, 7200);
  Make("tessaro_202403050.log", 7300);
  Make("tessaro_202403051.log", 7000);
  cleaner_.CleanOnce();
  EXPECT_THAT(Left(), UnorderedElementsAre("tessaro_202403051.log"));
  EXPECT_EQ(store_.Get()->Log.Logretention, 7200);
}

// The newest logtotalsize / logsize files by (date, index) survive, across a month change,
// indexes of 10 and more and a prefix other than the default one.
TEST_F(LogCleanerTest, CountLimitKeepsNewestByDateAndIndex) {
  // 200 / 50 keeps 4 files; retention of a day spares all of them by age.
  Configure("agent-", 200, 50, 86400);  // keep 4
  for (const char* n : {"agent-202401309.log", "agent-202401310.log", "agent-202401311.log", "agent-202402010.log",
                        "agent-2024020110.log", "agent-2024020111.log", "agent-202402019.log",
                        "agent-notes.txt", "other-202402019.log", "zz.log"}) {
    Make(n, 10);
  }
  // A directory with the newest-looking name is not a regular file, so it neither counts toward
  // the four nor is removed.
  fs::create_directory(dir_.Sub("agent-2024020199.log"));
  cleaner_.CleanOnce();
  // Newest first, 20240201 with indexes 11, 10, 9 and 0 stay; 20240130 index 9 and 20240131
  // indexes 0 and 1 go.
  EXPECT_THAT(Left(), UnorderedElementsAre("agent-2024020111.log", "agent-2024020110.log", "agent-202402019.log",
                                           "agent-202402010.log", "other-202402019.log", "zz.log",
                                           "agent-2024020199.log", "agent-notes.txt"));
  std::vector<std::string> lines = OwnLines();
  EXPECT_EQ(lines.size(), 3u);
  // Removal follows name order, so the first line names agent-202401309.log.
  EXPECT_EQ(lines.front(), "[INFO][cron][CleanLog] remove log " + dir_.Sub("agent-202401309.log") + " success");
}

TEST_F(LogCleanerTest, CountLimitTable) {
  struct Case {
    int64_t total, size;
    size_t left;
  } cases[] = {{0, 50, 1}, {500, 50, 5}, {100, 0, 2}, {100, -3, 2}, {10, 3, 3}, {-5, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.total << "/" << c.size);
    // Empties the directory so each case starts with the same five files.
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove(e.path());
    Configure("t_", c.total, c.size, 86400);
    for (int i = 0; i < 5; ++i) Make("t_20240305" + std::to_string(i) + ".log", 10);
    cleaner_.CleanOnce();
    std::set<std::string> left = Left();
    EXPECT_EQ(left.size(), c.left);
    EXPECT_TRUE(left.count("t_202403054.log"));  // the newest always stays
  }
}

// Only names of the whole log-file form (prefix, 8-digit date, index, suffix) are ever
// removed, however old the other files are.
TEST_F(LogCleanerTest, OnlyWholeLogFileNamesAreRemoved) {
  // A total of 0 keeps one file, but every matching file is already past the 3600 s retention.
  Configure("tessaro_", 0, 50, 3600);
  for (const char* n : {"tessaro_202403050.log", "fatal.log", "kernel.record", "tessaro_report.csv",
                        "tessaro_20240305.log", "tessaro_202403051.log.1", "tessaro_202403051.log.gz",
                        "tessaro_2024030x1.log", "tessaro_202403051.logx", "tessaro_2024030512"}) {
    Make(n, 100000);
  }
  cleaner_.CleanOnce();
  // Only tessaro_202403050.log has the whole form; the others lack an index, carry text after the
  // suffix, hold a non-digit or lack the suffix.
  EXPECT_THAT(Left(), UnorderedElementsAre("fatal.log", "kernel.record", "tessaro_report.csv", "tessaro_20240305.log",
                                           "tessaro_202403051.log.1", "tessaro_202403051.log.gz",
                                           "tessaro_2024030x1.log", "tessaro_202403051.logx", "tessaro_2024030512"));
  EXPECT_THAT(OwnLines(), ElementsAre("[INFO][cron][CleanLog] remove log " + dir_.Sub("tessaro_202403050.log") +
                                      " success"));
}

// Empty log.logdir, log.logprefix and log.logsuffix mean what the logger writes with them:
// log/tessaro_<date><index>.log under the working directory.
TEST_F(LogCleanerTest, EmptySettingsMeanTheLoggersDefaults) {
  Configure("", 0, 50, 0);
  store_.Update([&](config::GlobalConfig& c) {
    c.Log.Logdir = "";
    c.Log.Logsuffix = "";
  });
  fs::create_directory(dir_.Sub("log"));
  for (const char* n : {"log/tessaro_202403050.log", "log/tessaro_202403051.log", "log/fatal.log",
                        "log/kernel.record", "tessaro_report.csv", "tessaro_202403052.log"}) {
    Make(n, 100000);
  }
  const fs::path cwd = fs::current_path();
  // An empty log dir resolves against the working directory, so it is switched to dir_ for the
  // pass and restored after.
  fs::current_path(dir_.path());
  cleaner_.CleanOnce();
  fs::current_path(cwd);
  // The top-level tessaro files match the form but stay, since only log/ is scanned.
  EXPECT_THAT(Left(), UnorderedElementsAre("log", "tessaro_report.csv", "tessaro_202403052.log"));
  std::set<std::string> in_log;
  for (const auto& e : fs::directory_iterator(dir_.Sub("log"))) in_log.insert(e.path().filename().string());
  EXPECT_THAT(in_log, UnorderedElementsAre("fatal.log", "kernel.record"));
  // The empty-prefix pass still raised retention 0 to 3600 in the store.
  EXPECT_EQ(store_.Get()->Log.Logretention, 3600);
}

TEST_F(LogCleanerTest, MissingDirectoryLogsError) {
  Configure("t_", 0, 50, 0);
  store_.Update([&](config::GlobalConfig& c) { c.Log.Logdir = dir_.Sub("missing"); });
  cleaner_.CleanOnce();
  std::vector<std::string> lines = OwnLines();
  ASSERT_EQ(lines.size(), 1u);
  // The error comes from ListDir, whose text starts with "open" and the path.
  EXPECT_THAT(lines[0], ::testing::StartsWith("[ERROR][cron][CleanLog] read log dir failed: open " +
                                              dir_.Sub("missing") + ": "));
}

TEST_F(LogCleanerTest, RelativeDirectoryMadeAbsolute) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  Configure("t_", 0, 50, 0);
  // "./" resolves to dir_; the logged path equals dir_.Sub(name), showing "./" and the trailing
  // slash are dropped.
  store_.Update([&](config::GlobalConfig& c) { c.Log.Logdir = "./"; });
  Make("t_202403050.log", 4000);
  cleaner_.CleanOnce();
  fs::current_path(cwd);
  EXPECT_TRUE(Left().empty());
  EXPECT_THAT(OwnLines(), ElementsAre("[INFO][cron][CleanLog] remove log " + dir_.Sub("t_202403050.log") + " success"));
}

TEST_F(LogCleanerTest, RunsAtOnceThenEveryTenMinutes) {
  Configure("t_", 5000, 50, 3600);
  cleaner_.Start();
  // Once the task sleeps, the immediate first pass is complete.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(cleaner_.PassesForTest(), 1);
  Make("t_202403050.log", 3000);
  // 599 s is short of the 600 s period, so no second pass.
  clock_.Advance(seconds(599));
  EXPECT_EQ(cleaner_.PassesForTest(), 1);
  clock_.Advance(seconds(1));  // the file is now 3600 s old, not yet older
  // The file is exactly 3600 s old, not before the cutoff, so it survives this pass.
  ASSERT_TRUE(WaitUntil([&] { return cleaner_.PassesForTest() >= 2; }));
  EXPECT_EQ(Left().size(), 1u);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // One more period makes the file 4200 s old, past the retention.
  clock_.Advance(seconds(600));
  ASSERT_TRUE(WaitUntil([&] { return cleaner_.PassesForTest() >= 3; }));
  EXPECT_TRUE(Left().empty());
  cleaner_.Stop();
}

}  // namespace
}  // namespace vexolt::cron
