/*
 * Tests the process-wide logger end to end. Most fixture tests install a logger into a temporary
 * directory under a fake clock set to 2024-03-05 10:00:00 local time, log through the level
 * macros, and then call Shutdown or Flush so the queue is written before the file is read back.
 * File names are prefix, date, index and suffix, so the fixture's first file is t_202403050.log.
 * The helpers split text into lines and strip the time stamp, so expectations compare
 * "[LEVEL]message".
 */
#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.h"
#include "log/rotating_log.h"
#include "testing/temp_dir.h"

namespace vexolt::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::microseconds;
using std::chrono::seconds;
using vexolt::testing::ReadFile;
using vexolt::testing::TempDir;
using vexolt::testing::WriteFile;

// Local wall time of the given calendar fields.
std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s) {
  // mktime reads the fields as local time, and tm_isdst = -1 lets it decide on daylight saving, so
  // the result matches the local dates the logger prints.
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

// getline also yields a last piece without a line feed, so an unterminated final line still
// counts.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The message parts of the lines (header cut at "] ").
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : Lines(text)) {
    // Cuts at the first "] ", the end of the time stamp, so "[2024-03-05 10:00:00.7] [INFO]x"
    // gives "[INFO]x"; lines without a header, such as old file content, stay whole.
    size_t p = l.find("] ");
    out.push_back(p == std::string::npos ? l : l.substr(p + 2));
  }
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  LogTest() : clock_(LocalTime(2024, 3, 5, 10, 0, 0)) { SetClockForTest(&clock_); }
  ~LogTest() override {
    // ResetForTest also clears Shutdown's flag, so the next test can again get a default logger.
    ResetForTest();
    SetClockForTest(nullptr);
  }
  Options Opts(const std::string& level = "DEBUG", int64_t size_mib = 1) const {
    return Options{dir_.path(), "t_", ".log", size_mib, level};
  }
  // File("20240305", 0) gives <dir>/t_202403050.log: the index follows the date with no separator.
  std::string File(const std::string& date, int index) const {
    return dir_.path() + "/t_" + date + std::to_string(index) + ".log";
  }

  common::FakeClock clock_;
  TempDir dir_;
};

TEST_F(LogTest, LineFormat) {
  // Seven microseconds: the fraction prints unpadded as ".7", and a whole second prints as ".0".
  clock_.SetWall(LocalTime(2024, 3, 5, 10, 0, 0) + microseconds(7));
  ASSERT_TRUE(TryInitLogger(Opts()).ok());
  INFOF("[x][y] n={}", 5);
  clock_.SetWall(LocalTime(2024, 3, 5, 10, 0, 1) + microseconds(123456));
  // A message that already ends in a line feed gets no second one.
  WARNF("ends with lf\n");
  clock_.SetWall(LocalTime(2024, 3, 5, 10, 0, 2));
  // The operand form joins with single blanks and appends the line feed, giving "a 1 2.5".
  ERROR("a", 1, 2.5);
  // An empty F message writes only the header and tag, with no line feed, which is why the
  // expected file ends without one.
  DEBUGF("");
  Shutdown();
  EXPECT_EQ(ReadFile(File("20240305", 0)),
            "[2024-03-05 10:00:00.7] [INFO][x][y] n=5\n"
            "[2024-03-05 10:00:01.123456] [WARN]ends with lf\n"
            "[2024-03-05 10:00:02.0] [ERROR]a 1 2.5\n"
            "[2024-03-05 10:00:02.0] [DEBUG]");
}

TEST_F(LogTest, LevelFiltering) {
  // Names match only in all upper or all lower case, so "Debug" and "Warn" give INFO; an empty
  // name at installation gives DEBUG.
  struct Case {
    std::string level;
    std::string written;  // first letters of the written levels
  } cases[] = {{"DEBUG", "DIWE"}, {"debug", "DIWE"}, {"", "DIWE"},  {"info", "IWE"},  {"Debug", "IWE"},
               {"warn", "WE"},    {"WARN", "WE"},   {"Warn", "IWE"}, {"error", "E"},   {"bogus", "IWE"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("level '" + c.level + "'");
    TempDir dir;
    ASSERT_TRUE(TryInitLogger(Options{dir.path(), "t_", ".log", 1, c.level}).ok());
    DEBUG("D");
    INFO("I");
    WARN("W");
    ERROR("E");
    Shutdown();
    std::string written;
    // Each message such as "[DEBUG]D" adds its text after the first ']', so the result reads like
    // "DIWE".
    for (const std::string& m : Messages(ReadFile(dir.path() + "/t_202403050.log"))) written += m.substr(m.find(']') + 1);
    EXPECT_EQ(written, c.written);
  }
}

TEST(ParseLevelTest, Names) {
  EXPECT_EQ(ParseLevel("", true), Level::kDebug);
  EXPECT_EQ(ParseLevel("", false), Level::kInfo);
  EXPECT_EQ(ParseLevel("error", false), Level::kError);
  EXPECT_EQ(ParseLevel("ERROR", true), Level::kError);
  EXPECT_EQ(ParseLevel("Error", true), Level::kInfo);
  EXPECT_EQ(ParseLevel("warn", true), Level::kWarn);
  EXPECT_EQ(ParseLevel("WARNING", true), Level::kInfo);
}

TEST_F(LogTest, SetLogLevelEmptyMeansInfo) {
  // For SetLogLevel an empty name means INFO, not DEBUG, so only the INFO line passes until the
  // level is set to debug.
  ASSERT_TRUE(TryInitLogger(Opts("error")).ok());
  SetLogLevel("");
  DEBUG("d");
  INFO("i");
  SetLogLevel("debug");
  DEBUG("d2");
  Shutdown();
  EXPECT_THAT(Messages(ReadFile(File("20240305", 0))), ::testing::ElementsAre("[INFO]i", "[DEBUG]d2"));
}

TEST_F(LogTest, RotatesBySizeEveryHundredCalls) {
  ASSERT_TRUE(TryInitLogger(Opts("DEBUG", 1)).ok());
  ASSERT_EQ(::truncate(File("20240305", 0).c_str(), 1 << 20), 0);
  for (int i = 1; i <= 150; ++i) INFOF("line {}", i);
  Shutdown();
  // Skips the zero padding, so only the logged lines are compared.
  std::string first = ReadFile(File("20240305", 0)).substr(1 << 20);
  std::vector<std::string> want_first, want_second;
  for (int i = 1; i <= 99; ++i) want_first.push_back("[INFO]line " + std::to_string(i));
  for (int i = 100; i <= 150; ++i) want_second.push_back("[INFO]line " + std::to_string(i));
  EXPECT_EQ(Messages(first), want_first);
  EXPECT_EQ(Messages(ReadFile(File("20240305", 1))), want_second);
}

TEST_F(LogTest, NewDateKeepsIndex) {
  clock_.SetWall(LocalTime(2024, 3, 5, 23, 59, 59));
  // A file over the limit makes installation start at index 1.
  WriteFile(File("20240305", 0), std::string((1 << 20) + 1, 'x'));  // over the limit: start index 1
  ASSERT_TRUE(TryInitLogger(Opts("DEBUG", 1)).ok());
  INFO("before");
  // This crosses midnight to 2024-03-06 00:00:01, and the new date's file keeps index 1 instead of
  // starting again at 0.
  clock_.Advance(seconds(2));
  INFO("after");
  Shutdown();
  EXPECT_THAT(Messages(ReadFile(File("20240305", 1))), ::testing::ElementsAre("[INFO]before"));
  EXPECT_EQ(ReadFile(File("20240306", 1)), "[2024-03-06 00:00:01.0] [INFO]after\n");
}

TEST_F(LogTest, DeletedFileIsRecreatedByNextCall) {
  ASSERT_TRUE(TryInitLogger(Opts()).ok());
  INFO("a");
  // Lines queued before the switch still go to the unlinked file, so "a" is lost with it; the next
  // call opens a new file that gets "b" and "c".
  ASSERT_EQ(::unlink(File("20240305", 0).c_str()), 0);
  INFO("b");
  INFO("c");
  Shutdown();
  EXPECT_THAT(Messages(ReadFile(File("20240305", 0))), ::testing::ElementsAre("[INFO]b", "[INFO]c"));
}

// A log directory removed while the agent runs comes back with the next line.
TEST_F(LogTest, RemovedDirectoryIsRecreated) {
  Options o = Opts();
  o.dir = dir_.Sub("logs");
  ASSERT_TRUE(TryInitLogger(o).ok());
  INFO("a");
  Flush();
  fs::remove_all(o.dir);
  INFO("b");
  INFO("c");
  Flush();
  // The recreated directory holds a fresh file 0 with only the lines logged after the removal.
  EXPECT_THAT(Messages(ReadFile(o.dir + "/t_202403050.log")), ::testing::ElementsAre("[INFO]b", "[INFO]c"));
}

TEST_F(LogTest, FilesAreCreatedWithoutExecuteBits) {
  ASSERT_TRUE(TryInitLogger(Opts()).ok());
  INFO("a");
  Flush();
  ASSERT_EQ(::unlink(File("20240305", 0).c_str()), 0);
  INFO("b");  // the recreated file too
  Flush();
  struct stat st {};
  ASSERT_EQ(::stat(File("20240305", 0).c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once; the expected
  // mode is 0644 less the mask, with no execute bits.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0644u & ~mask);
}

// After Shutdown the installed logger stays the sink: lines of threads still running reach
// its file, and no default logger appears in the working directory.
TEST_F(LogTest, ShutdownFlushesAndKeepsTheSink) {
  ASSERT_TRUE(TryInitLogger(Opts()).ok());
  for (int i = 0; i < 20; ++i) INFO("before", i);
  Shutdown();
  // Shutdown has flushed, although the logger stays installed.
  EXPECT_EQ(Messages(ReadFile(File("20240305", 0))).size(), 20u);
  TempDir cwd;
  const fs::path saved = fs::current_path();
  // This is an empty working directory, where a default logger would create log/.
  fs::current_path(cwd.path());
  INFO("after");
  // The second Shutdown flushes the line logged after the first.
  Shutdown();
  fs::current_path(saved);
  EXPECT_FALSE(fs::exists(cwd.Sub("log")));
  EXPECT_EQ(Messages(ReadFile(File("20240305", 0))).back(), "[INFO]after");
}

TEST_F(LogTest, ChooseIndexAtInstallation) {
  const auto now = LocalTime(2024, 3, 5, 10, 0, 0);
  // Installation picks the newest file of the day, taking the later name on equal times, and moves
  // to the next index when that file is over the limit: 12 over 1 MiB gives 13, while exactly 1
  // MiB keeps 4.
  struct FileSpec {
    std::string name;
    int age_sec;
    int64_t size;
  };
  // In the last case the newest file of the day has no number after the date, and 0 is expected
  // rather than the older index 2.
  struct Case {
    std::string what;
    std::vector<FileSpec> files;
    int64_t want;
  } cases[] = {
      {"no file", {}, 0},
      {"latest modified wins", {{"t_2024030512.log", 100, 10}, {"t_202403053.log", 50, 10}}, 3},
      {"over the limit: next", {{"t_2024030512.log", 5, (1 << 20) + 1}, {"t_202403053.log", 50, 10}}, 13},
      {"at the limit: same", {{"t_202403054.log", 5, 1 << 20}}, 4},
      {"equal times: later name", {{"t_202403052.log", 5, 1}, {"t_202403055.log", 5, 1}}, 5},
      {"other days ignored", {{"t_202403049.log", 1, 1}, {"t_202403052.log", 5, 1}}, 2},
      {"name without index", {{"t_20240305x.log", 1, 1}, {"t_202403052.log", 5, 1}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const FileSpec& f : c.files) {
      std::string p = dir.path() + "/" + f.name;
      WriteFile(p, "");
      // truncate sets the exact size without writing data.
      ASSERT_EQ(::truncate(p.c_str(), f.size), 0);
      auto t = std::chrono::system_clock::to_time_t(now - seconds(f.age_sec));
      struct timespec ts[2] = {{t, 0}, {t, 0}};
      // Sets both the access and the modification time to now minus age_sec.
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    }
    RotatingLogSettings s{dir.path(), "t_", ".log", 1 << 20};
    EXPECT_EQ(ChooseIndex(s, 20240305), c.want);
  }
}

TEST_F(LogTest, RestartContinuesLatestFile) {
  // The latest file of the day is continued, so the new line follows the old content.
  WriteFile(File("20240305", 7), "old\n");
  ASSERT_TRUE(TryInitLogger(Opts()).ok());
  INFO("new");
  Shutdown();
  EXPECT_THAT(Messages(ReadFile(File("20240305", 7))), ::testing::ElementsAre("old", "[INFO]new"));
}

TEST(IndexFromNameTest, Cases) {
  RotatingLogSettings s{"/d", "t_", ".log", 1};
  EXPECT_EQ(IndexFromName(s, "/d/t_2024030512.log"), 12);
  EXPECT_EQ(IndexFromName(s, "/d/t_202403050.log"), 0);
  EXPECT_EQ(IndexFromName(s, "/d/x_t_202403053.log"), 3);  // unanchored search
  // A name with no digits or with letters between the date and the suffix gives no index, and so
  // does a name in another directory.
  EXPECT_EQ(IndexFromName(s, "/d/t_20240305.log"), std::nullopt);
  EXPECT_EQ(IndexFromName(s, "/d/t_20240305ab.log"), std::nullopt);
  EXPECT_EQ(IndexFromName(s, "/e/t_202403051.log"), std::nullopt);
  RotatingLogSettings bad{"/d", "t_(", ".log", 1};
  // A prefix containing "(" gives no index, even for a name that contains it literally.
  EXPECT_EQ(IndexFromName(bad, "/d/t_(202403051.log"), std::nullopt);
}

TEST_F(LogTest, FailedInstallationKeepsCurrentLogger) {
  ASSERT_TRUE(TryInitLogger(Opts()).ok());
  WriteFile(dir_.Sub("plainfile"), "");
  // A directory below a plain file cannot be created, so the status names the path and the first
  // logger stays installed.
  absl::Status st = TryInitLogger(Options{dir_.Sub("plainfile/sub"), "t_", ".log", 1, "DEBUG"});
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(std::string(st.message()), ::testing::HasSubstr("plainfile/sub"));
  INFO("still here");
  Shutdown();
  EXPECT_THAT(Messages(ReadFile(File("20240305", 0))), ::testing::ElementsAre("[INFO]still here"));
}

TEST(InitLoggerDeathTest, FailureExits255) {
  // Threadsafe style re-executes the test binary for the child instead of only forking; the code
  // 255 comes from FailInit.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  WriteFile(dir.Sub("plainfile"), "");
  EXPECT_EXIT(InitLogger(dir.Sub("plainfile/sub"), "", "", 0, ""), ::testing::ExitedWithCode(255), "");
}

TEST_F(LogTest, FlushWritesQueuedLines) {
  ASSERT_TRUE(TryInitLogger(Opts()).ok());
  for (int i = 0; i < 10; ++i) INFO("line", i);
  Flush();
  EXPECT_EQ(Messages(ReadFile(File("20240305", 0))).size(), 10u);
  INFO("more");
  Flush();
  EXPECT_EQ(Messages(ReadFile(File("20240305", 0))).size(), 11u);
}

// Lines still queued when the process calls exit() are written before it ends.
TEST_F(LogTest, ExitWritesQueuedLines) {
  // Fast style forks, so the child writes into this fixture's dir_; without Flush, the atexit
  // Flush writes the 50 queued lines before the child ends.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        if (TryInitLogger(Opts()).ok()) {
          for (int i = 0; i < 50; ++i) INFO("line", i);
        }
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(Messages(ReadFile(File("20240305", 0))).size(), 50u);
}

TEST_F(LogTest, LoggingBeforeInitInstallsDefault) {
  // Once the logger and Shutdown flag are cleared, the first INFO installs the default logger,
  // whose relative directory log/ lands in the temporary directory made current here.
  ResetForTest();
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  INFO("early");
  Flush();
  fs::current_path(cwd);
  EXPECT_THAT(Messages(ReadFile(dir_.Sub("log/tessaro_202403050.log"))), ::testing::ElementsAre("[INFO]early"));
}

// Lines logged by several threads while the logger is installed again and again (each time
// into a new directory) all arrive exactly once, in each file in the order of each thread.
TEST_F(LogTest, ReinstallUnderConcurrentLoggingLosesNothing) {
  SetClockForTest(nullptr);  // real time: the writers see a steady date
  constexpr int kThreads = 4;
  constexpr int kInstalls = 8;
  std::vector<std::unique_ptr<TempDir>> dirs;
  dirs.push_back(std::make_unique<TempDir>());
  // A 50 MiB limit keeps size rotation out, so new files come only from reinstalling.
  ASSERT_TRUE(TryInitLogger(Options{dirs.back()->path(), "t_", ".log", 50, "DEBUG"}).ok());

  std::atomic<bool> stop{false};
  std::atomic<int64_t> progress{0};
  // Each thread stores its count after its loop, and the join orders that store before the reads
  // below.
  std::vector<int> sent(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int j = 0;
      while (!stop.load()) {
        INFOF("w{} {}", t, j++);
        progress.fetch_add(1);
      }
      sent[t] = j;
    });
  }
  // Waits (at most 30 s) until the writers have logged n lines in all.
  const auto await_progress = [&](int64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (progress.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return progress.load() >= n;
  };
  // Each further 300 lines, the logger is installed again into a new directory while the threads
  // keep logging.
  for (int k = 1; k <= kInstalls; ++k) {
    EXPECT_TRUE(await_progress(k * 300));
    dirs.push_back(std::make_unique<TempDir>());
    ASSERT_TRUE(TryInitLogger(Options{dirs.back()->path(), "t_", ".log", 50, "DEBUG"}).ok());
  }
  EXPECT_TRUE(await_progress((kInstalls + 1) * 300));
  stop = true;
  for (auto& th : threads) th.join();
  Shutdown();

  std::vector<std::set<int>> seen(kThreads);
  int files_with_lines = 0;
  // Within one file each thread's numbers must rise, and across all files no number may appear
  // twice.
  for (const auto& d : dirs) {
    for (const auto& e : fs::directory_iterator(d->path())) {
      std::vector<int> last(kThreads, -1);
      std::vector<std::string> msgs = Messages(ReadFile(e.path().string()));
      if (!msgs.empty()) ++files_with_lines;
      for (const std::string& m : msgs) {
        int t = -1, j = -1;
        ASSERT_EQ(std::sscanf(m.c_str(), "[INFO]w%d %d", &t, &j), 2) << m;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_GT(j, last[t]) << "out of order in " << e.path();
        last[t] = j;
        EXPECT_TRUE(seen[t].insert(j).second) << "duplicate " << m;
      }
    }
  }
  EXPECT_GE(files_with_lines, 2);
  for (int t = 0; t < kThreads; ++t) {
    // A count equal to sent with the largest value sent - 1, all values distinct and non-negative,
    // means exactly 0..sent-1 arrived; for sent = 5, five values with maximum 4 are 0 to 4.
    EXPECT_EQ(static_cast<int>(seen[t].size()), sent[t]) << "thread " << t;
    if (!seen[t].empty()) {
      EXPECT_EQ(*seen[t].rbegin(), sent[t] - 1);
    }
  }
}

TEST_F(LogTest, ConsoleLine) {
  clock_.SetWall(LocalTime(2024, 3, 5, 9, 8, 7));
  TempDir out;
  const std::string path = out.Sub("stderr");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Redirects descriptor 2 to a file and later restores it, so ConsoleWrite's write() calls can be
  // read back.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  // The macro on the next line takes this line number, and __FILE__ is cut to log_test.cc.
  const int line = __LINE__ + 1;
  VEXOLT_CONSOLE("[main] stop begin.Signal: {}", "terminated");
  ConsoleWrite("/a/b/c.cc", 12, "done\n");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  EXPECT_EQ(ReadFile(path), "2024/03/05 09:08:07 log_test.cc:" + std::to_string(line) +
                                ": [main] stop begin.Signal: terminated\n"
                                "2024/03/05 09:08:07 c.cc:12: done\n");
}

}  // namespace
}  // namespace vexolt::log
