/*
 * Tests the kernel-log monitor's reading side: the header-time and line parser, the keyword
 * search, the record file, the file follower and the CollectKernelLog loop driven by a fake clock.
 * Follower and monitor tests run the code under test on a jthread owned by a helper (Followed,
 * Monitor). They then poll its output with bounded waits, so a broken case fails after about ten
 * seconds instead of hanging. Expected timestamps come from Local, matching the parser's reading
 * of headers as local wall-clock time in whatever zone the tests run in. Log output is checked by
 * counting lines in a LogCapture that is created before the code under test logs.
 */
#include "agent/toolkits/sys/klog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/clock.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "transfer.pb.h"

namespace vexolt::sys {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Local wall-clock time as Unix seconds (the zone offset taken at the UTC reading).
int64_t Local(int y, int mon, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as if they were UTC, and localtime_r at that instant supplies the zone
  // offset in tm_gmtoff.
  const time_t utc = timegm(&tm);
  std::tm local{};
  localtime_r(&utc, &local);
  // Subtracting the offset turns the UTC reading into local time. For example, at UTC+2, 12:00
  // read as UTC minus 7200 s is 10:00Z, which is 12:00 local. Near a DST change, the offset at the
  // UTC reading can differ from the offset at the result.
  return static_cast<int64_t>(utc) - local.tm_gmtoff;
}

std::chrono::system_clock::time_point At(int64_t unix) {
  // Whole Unix seconds become a system_clock time point; the seconds duration converts to the
  // clock's finer duration without loss.
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix));
}

// Polls pred every 5 ms against a steady_clock deadline and returns false on timeout without
// failing, so each caller decides whether to ASSERT or EXPECT.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

config::KlogConf Keyword(std::string name, std::string shortName) {
  // The second field is what errorKeywordMatch returns on a match (the tests expect "EXT4-fs
  // error", not "ext4"); the other fields are not inspected here.
  return config::KlogConf{1, std::move(name), "", std::move(shortName)};
}

void Install(config::KlogConfCache& cache, const std::vector<std::pair<std::string, std::string>>& kw) {
  ::vexolt::KernelLogConfResponse resp;
  for (const auto& [name, shortName] : kw) {
    auto* c = resp.add_klogconfs();
    c->set_name(name);
    c->set_shortname(shortName);
  }
  // The cache must report every entry as accepted, so a rejected keyword fails here instead of
  // showing up later as a missing match. A fatal ASSERT in this void helper only leaves the
  // helper; the calling test still records the failure.
  ASSERT_EQ(cache.UpdateKlogConfCache(resp), static_cast<int>(kw.size()));
}

// --- parsing -----------------------------------------------------------------------------

TEST(AnalysisKlogStringTest, ParserTable) {
  // With now at noon on 1 June 2024, every month in the table resolves to 2024, so 30 February
  // cannot exist and is rejected.
  const auto now = At(Local(2024, 6, 1, 12, 0, 0));
  // ts and message are checked only for rows with kernel true; the other rows leave them empty or
  // zero.
  struct Case {
    const char* line;
    bool kernel;
    const char* message;
    int64_t ts;
  } cases[] = {
      // A padded day shifts the fields; the uptime stamp is dropped.
      {"Jan  2 03:04:05 host kernel: [12.5] disk error", true, "disk error", Local(2024, 1, 2, 3, 4, 5)},
      // A blank inside the brackets: the field is "[", not an uptime stamp.
      {"Jan  2 03:04:05 host kernel: [ 12.5] disk error", true, "[ 12.5] disk error", Local(2024, 1, 2, 3, 4, 5)},
      {"May 31 23:59:59 host kernel: [12345.678901] EXT4-fs error", true, "EXT4-fs error",
       Local(2024, 5, 31, 23, 59, 59)},
      // The stamp is found anywhere in the field.
      {"May 31 23:59:59 host kernel: x[1.2]y rest", true, "rest", Local(2024, 5, 31, 23, 59, 59)},
      {"Feb 10 10:00:00 host kernel: no uptime here", true, "no uptime here", Local(2024, 2, 10, 10, 0, 0)},
      // The program field without its colon is accepted.
      {"Feb 10 10:00:00 host kernel disk error", true, "disk error", Local(2024, 2, 10, 10, 0, 0)},
      {"Feb 10 10:00:00 host kernel:x disk error", true, "disk error", Local(2024, 2, 10, 10, 0, 0)},
      // An empty message: after the uptime stamp, or a blank after the program field.
      {"Feb 10 10:00:00 host kernel: [1.5]", true, "", Local(2024, 2, 10, 10, 0, 0)},
      {"Feb 10 10:00:00 host kernel: ", true, "", Local(2024, 2, 10, 10, 0, 0)},
      // Two blanks inside the message survive the split and join.
      {"Feb 10 10:00:00 host kernel: a  b", true, "a  b", Local(2024, 2, 10, 10, 0, 0)},
      // Not kernel lines.
      {"Feb 10 10:00:00 host kernel-audit: disk error", false, "", 0},
      {"Feb 10 10:00:00 host Kernel: disk error", false, "", 0},
      {"Feb 10 10:00:00 host sshd[1]: kernel: disk error", false, "", 0},
      {"2024-02-10T10:00:00.123456+00:00 host kernel: [1.5] disk error", false, "", 0},
      {"Feb 10 10:00:00 host kernel:", false, "", 0},          // nothing after the program field
      {"Feb  2 10:00:00 host kernel:", false, "", 0},          // the same, padded day
      {"Feb 10 10:00:00 kernel: x", false, "", 0},             // 5 fields (no host)
      {"Feb 10 10:00:00 host", false, "", 0},
      {"", false, "", 0},
      {"Foo 10 10:00:00 host kernel: disk error", false, "", 0},
      {"Feb 10 25:00:00 host kernel: disk error", false, "", 0},
      {"Feb 30 10:00:00 host kernel: disk error", false, "", 0},
      {"Feb 10 1:00:00 host kernel: disk error", false, "", 0},
  };
  for (const Case& c : cases) {
    const auto got = analysisKlogString(c.line, now);
    // ASSERT stops the test at the first row whose kernel/non-kernel outcome is wrong, so the
    // field checks below never run on a missing value.
    ASSERT_EQ(got.has_value(), c.kernel) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->message, c.message) << c.line;
    EXPECT_EQ(got->facility, "kernel") << c.line;
    EXPECT_EQ(got->timeStamp, c.ts) << c.line;
  }
}

TEST(FormatTimeTest, FormsThatParseAndThatDoNot) {
  // December 2024 would be more than a day after this now, so Dec 31 falls back to 2023; Feb 29 is
  // accepted because the chosen year, 2024, has it.
  const auto now = At(Local(2024, 6, 1, 12, 0, 0));
  EXPECT_EQ(formatTime("Jan", "2", "03:04:05", now), Local(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(formatTime("Jan", "02", "03:04:05", now), Local(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(formatTime("Jan", " 2", "03:04:05", now), Local(2024, 1, 2, 3, 4, 5));  // one more blank
  EXPECT_EQ(formatTime("Dec", "31", "23:59:59", now), Local(2023, 12, 31, 23, 59, 59));
  EXPECT_EQ(formatTime("Feb", "29", "00:00:00", now), Local(2024, 2, 29, 0, 0, 0));  // 2024 is a leap year
  // The rejects cover the month (wrong case, full name, empty), the day (two extra blanks, three
  // digits, 0, 32, Apr 31, non-digit) and the clock (one-digit hour, missing seconds, 60 minutes
  // or seconds, fractional seconds).
  for (auto [m, d, t] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"jan", "2", "03:04:05"}, {"January", "2", "03:04:05"}, {"Jan", "", "03:04:05"},
           {"Jan", "  2", "03:04:05"}, {"Jan", "123", "03:04:05"}, {"Jan", "0", "03:04:05"},
           {"Jan", "32", "03:04:05"}, {"Apr", "31", "03:04:05"}, {"Jan", "2", "3:04:05"},
           {"Jan", "2", "03:04"}, {"Jan", "2", "03:04:60"}, {"Jan", "2", "03:60:00"},
           {"Jan", "2", "03:04:05.5"}, {"Jan", "x", "03:04:05"}, {"", "2", "03:04:05"}}) {
    EXPECT_FALSE(formatTime(m, d, t, now).has_value()) << m << "|" << d << "|" << t;
  }
}

// The header has no year. A December line read on the 1st of January belongs to the year
// that just ended, not to the coming December.
TEST(FormatTimeTest, YearPutsTheLineAtMostOneDayAhead) {
  const auto jan1 = At(Local(2025, 1, 1, 0, 10, 0));
  // Dec 31 in 2025 would be almost a year after now, so the latest year at most a day ahead is
  // 2024.
  EXPECT_EQ(formatTime("Dec", "31", "23:59:30", jan1), Local(2024, 12, 31, 23, 59, 30));
  EXPECT_EQ(formatTime("Jan", "1", "00:09:00", jan1), Local(2025, 1, 1, 0, 9, 0));
  // Up to a day ahead (a writer whose clock runs ahead) stays in the reader's year...
  EXPECT_EQ(formatTime("Jan", "1", "23:00:00", jan1), Local(2025, 1, 1, 23, 0, 0));
  // ... and a line from just after the new year, read late on 31 December, is next year's.
  const auto dec31 = At(Local(2024, 12, 31, 23, 50, 0));
  // Now is 23:50 on 31 Dec 2024. Jan 1 00:01 in 2025 is 11 minutes ahead, within the one-day
  // allowance, so 2025 wins over the much earlier 2024.
  EXPECT_EQ(formatTime("Jan", "1", "00:01:00", dec31), Local(2025, 1, 1, 0, 1, 0));
  // 29 February read in a common year is the last leap year's.
  EXPECT_EQ(formatTime("Feb", "29", "08:00:00", At(Local(2025, 3, 1, 0, 0, 0))), Local(2024, 2, 29, 8, 0, 0));
}

// --- keywords ----------------------------------------------------------------------------

TEST(ErrorKeywordMatchTest, FirstMatchingKeywordWins) {
  LogCapture log;
  // List order matters: "(unclosed" does not compile and is skipped, and "EXT4-fs error" comes
  // before the broader "error", so it wins on the EXT4 message.
  const std::vector<config::KlogConf> kw = {Keyword("(unclosed", "bad"), Keyword("EXT4-fs error", "ext4"),
                                            Keyword("error", "any"), Keyword("^Out of memory", "oom")};
  // Three rounds of the same calls show that the bad expression is logged once, not once per call.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(errorKeywordMatch("EXT4-fs error (device sda1)", kw), "EXT4-fs error");
    EXPECT_EQ(errorKeywordMatch("I/O error, dev sdb", kw), "error");
    EXPECT_EQ(errorKeywordMatch("Out of memory: Killed process 1", kw), "^Out of memory");
    // The caret anchors at the message start, which here is "[ 1.5]", and no other keyword occurs
    // in the text, so nothing matches.
    EXPECT_EQ(errorKeywordMatch("[ 1.5] Out of memory", kw), std::nullopt);  // anchored keyword
    // The uncompilable expression is not used as literal text either, so even its own text does
    // not match.
    EXPECT_EQ(errorKeywordMatch("(unclosed", kw), std::nullopt);
  }
  EXPECT_EQ(log.Count("invalid keyword \"(unclosed\""), 1u) << log.Text();
  // An empty keyword list yields no match and its own ERROR line, counted below.
  EXPECT_EQ(errorKeywordMatch("error", {}), std::nullopt);
  EXPECT_EQ(log.Count("[sys][errorKeywordMatch]klog conf pointer.items = nil!"), 1u);
}

// --- record file -------------------------------------------------------------------------

TEST(RecordFileTest, ReadWriteAndBadContent) {
  LogCapture log;
  TempDir dir;
  const std::string path = RecordPath(dir.path());
  EXPECT_EQ(path, dir.path() + "/kernel.record");
  // An empty logdir gives a relative path under "log".
  EXPECT_EQ(RecordPath(""), "log/kernel.record");

  // t starts at 7 so the test sees a missing file reset it to 0 while the status stays OK.
  int64_t t = 7;
  ASSERT_TRUE(readOrWriteData(path, kRecordRead, t).ok());  // missing
  EXPECT_EQ(t, 0);
  EXPECT_EQ(log.Count("[sys][readOrWriteData] Read record file failed or empty file,error: "), 1u);

  t = 1700000000;
  ASSERT_TRUE(readOrWriteData(path, kRecordWrite, t).ok());
  EXPECT_EQ(ReadFile(path), "1700000000");  // plain digits, no line end
  struct stat sb {};
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once; the file's mode
  // must be 0777 with those bits cleared.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(sb.st_mode & 0777, 0777 & ~mask);
  t = 0;
  ASSERT_TRUE(readOrWriteData(path, kRecordRead, t).ok());
  EXPECT_EQ(t, 1700000000);

  // Written over the start, never truncated.
  WriteFile(path, "1600000000 tail");
  // The new number has the same ten digits as the old one, so writing over the start leaves "
  // tail" intact and shows the file is not truncated.
  t = 1700000001;
  ASSERT_TRUE(readOrWriteData(path, kRecordWrite, t).ok());
  EXPECT_EQ(ReadFile(path), "1700000001 tail");

  struct Case {
    const char* text;
    int64_t want;
    bool parse_error;
  } cases[] = {{"1700000005 anything", 1700000005, false}, {"", 0, false}, {"abc", 0, true},
               {"17000x", 0, true}, {"1700000005\n", 0, true}, {" 1700000005", 0, true}};
  for (const Case& c : cases) {
    WriteFile(path, c.text);
    // Counting before each read isolates the parse-failure line this one case adds.
    const size_t before = log.Count("[sys][readOrWriteData] time string(byte[]) to int64 failed,error: ");
    // t is preset to 99 so a read that left t untouched would show.
    t = 99;
    ASSERT_TRUE(readOrWriteData(path, kRecordRead, t).ok());
    EXPECT_EQ(t, c.want) << c.text;
    EXPECT_EQ(log.Count("[sys][readOrWriteData] time string(byte[]) to int64 failed,error: ") - before,
              c.parse_error ? 1u : 0u)
        << c.text;
  }
  // Any mode other than read or write is refused with this message.
  EXPECT_EQ(readOrWriteData(path, 2, t).message(), "bad option");
  // Writing creates only the file, not its directories, so a path under missing directories fails.
  EXPECT_FALSE(readOrWriteData(dir.Sub("no/such/dir/kernel.record"), kRecordWrite, t).ok());
}

// --- follower ----------------------------------------------------------------------------

// Lines delivered by a follower running in its own thread.
class Followed {
 public:
  // follower_ is constructed before thread_ starts, and the lambda reaches it through this. The
  // callback runs on the follower's thread, so lines_ is guarded by mu_ and waiters are woken on
  // every line.
  explicit Followed(const std::string& path) : follower_(path) {
    thread_ = std::jthread([this](std::stop_token st) {
      follower_.Follow(st, [this](std::string_view line) {
        std::lock_guard lk(mu_);
        lines_.emplace_back(line);
        cv_.notify_all();
      });
    });
  }
  // Waits (bounded) until n lines arrived; returns all of them.
  std::vector<std::string> WaitLines(size_t n) {
    std::unique_lock lk(mu_);
    // The wait ends after 10 s even if fewer lines arrived; a copy of whatever came is returned so
    // the caller's comparison reports the shortfall.
    cv_.wait_for(lk, 10s, [&] { return lines_.size() >= n; });
    return lines_;
  }
  int64_t Opens() const { return follower_.Opens(); }
  const LogFollower& follower() const { return follower_; }

 private:
  LogFollower follower_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::jthread thread_;  // last: stopped and joined first
};

void Append(const std::string& path, const std::string& text) {
  // Each call opens in append mode and closes at scope end, so the text is flushed before the
  // follower is waited on.
  std::ofstream out(path, std::ios::app);
  out << text;
}

using Lines = std::vector<std::string>;

TEST(LogFollowerTest, AppendedLinesFromTheFirstLine) {
  TempDir dir;
  const std::string path = dir.Sub("messages");
  WriteFile(path, "one\ntwo\n");
  Followed f(path);
  EXPECT_EQ(f.WaitLines(2), (Lines{"one", "two"}));
  // "thr" has no line end yet and must be held back until "ee\n" completes it; the empty line
  // between is delivered as "".
  Append(path, "thr");  // a line is delivered only once it is complete
  Append(path, "ee\n\nfour\n");
  EXPECT_EQ(f.WaitLines(5), (Lines{"one", "two", "three", "", "four"}));
  EXPECT_EQ(f.Opens(), 1);
}

TEST(LogFollowerTest, RotationByMoveKeepsReadingTheOldFileUntilTheNewOneAppears) {
  TempDir dir;
  const std::string path = dir.Sub("messages");
  WriteFile(path, "a1\n");
  Followed f(path);
  ASSERT_EQ(f.WaitLines(1), (Lines{"a1"}));
  // After the move, the writer keeps appending to the old file (a2), which must still be read
  // before the new file appears.
  std::filesystem::rename(path, dir.Sub("messages.1"));
  Append(dir.Sub("messages.1"), "a2\n");  // the writer has not reopened yet
  ASSERT_EQ(f.WaitLines(2), (Lines{"a1", "a2"}));
  // A new file at the path makes the follower switch over and read it from its start, which is the
  // second open.
  WriteFile(path, "b1\n");
  EXPECT_EQ(f.WaitLines(3), (Lines{"a1", "a2", "b1"}));
  Append(path, "b2\n");
  EXPECT_EQ(f.WaitLines(4), (Lines{"a1", "a2", "b1", "b2"}));
  EXPECT_EQ(f.Opens(), 2);
}

TEST(LogFollowerTest, TruncatedFileIsReadFromItsStart) {
  TempDir dir;
  const std::string path = dir.Sub("messages");
  WriteFile(path, "long line number one\nlong line number two\n");
  Followed f(path);
  ASSERT_EQ(f.WaitLines(2).size(), 2u);
  {
    // The file shrinks below what was already read. It is the same file, so it is read again from
    // its start without a new open.
    std::ofstream out(path, std::ios::trunc);  // copytruncate
    out << "x1\n";
  }
  EXPECT_EQ(f.WaitLines(3).back(), "x1");
  Append(path, "x2\n");
  EXPECT_EQ(f.WaitLines(4), (Lines{"long line number one", "long line number two", "x1", "x2"}));
  EXPECT_EQ(f.Opens(), 1);
}

TEST(LogFollowerTest, RemovedAndRecreated) {
  TempDir dir;
  const std::string path = dir.Sub("messages");
  WriteFile(path, "old\n");
  Followed f(path);
  ASSERT_EQ(f.WaitLines(1), (Lines{"old"}));
  // After the removal the old file is gone for good, and the recreated one must be picked up from
  // its start.
  ASSERT_EQ(unlink(path.c_str()), 0);
  WriteFile(path, "new\n");
  EXPECT_EQ(f.WaitLines(2), (Lines{"old", "new"}));
  Append(path, "newer\n");
  EXPECT_EQ(f.WaitLines(3), (Lines{"old", "new", "newer"}));
}

TEST(LogFollowerTest, MissingFileAndDirectoryAreWaitedFor) {
  TempDir dir;
  const std::string path = dir.Sub("var/log/messages");
  LogCapture log;
  Followed f(path);
  // At least one failed set-up is awaited before the directory exists, so the retry path is
  // exercised rather than the first set-up.
  ASSERT_TRUE(WaitFor([&] { return f.follower().SetUpFailures() > 0; }));
  // The directory appears (picked up on the follower's retry), then the file in it.
  std::filesystem::create_directories(dir.Sub("var/log"));
  // A sibling file in the watched directory must not be delivered; the next check expects exactly
  // "first".
  WriteFile(dir.Sub("var/log/other"), "not followed\n");
  WriteFile(path, "first\n");
  EXPECT_EQ(f.WaitLines(1), (Lines{"first"}));
  Append(path, "second\n");
  EXPECT_EQ(f.WaitLines(2), (Lines{"first", "second"}));
  // The missing directory is logged once, however many retries ran.
  EXPECT_EQ(log.Count("cannot watch the directory of " + path), 1u);
}

// --- the monitor's follower -------------------------------------------------------------

struct Monitor {
  // logdir and messages are copied into the thread and clock is taken by reference. thread is the
  // last member, so conf, alarm and matches exist before the loop starts and are destroyed only
  // after the jthread stops and joins.
  Monitor(std::string logdir, std::string messages, common::Clock& clock)
      : thread([=, this, &clock](std::stop_token st) {
          CollectKernelLog(logdir, messages, conf, alarm, clock, st);
        }) {}
  config::KlogConfCache conf;
  kernelLogAlarm alarm;
  std::vector<std::string> matches;  // everything taken so far
  std::jthread thread;

  // Takes matches until n have been seen (bounded).
  std::vector<std::string> WaitMatches(size_t n) {
    // Take empties the alarm, so each poll moves what arrived into matches; the result is
    // cumulative across calls.
    WaitFor([&] {
      for (auto& m : alarm.Take()) matches.push_back(std::move(m));
      return matches.size() >= n;
    });
    return matches;
  }
};

TEST(CollectKernelLogTest, WithoutKeywordsNothingIsOpened) {
  LogCapture log;
  TempDir dir;
  WriteFile(dir.Sub("messages"), "Jan  2 03:04:05 host kernel: disk error\n");
  common::FakeClock clock;
  {
    Monitor m(dir.path(), dir.Sub("messages"), clock);
    // Each round waits until the monitor sleeps on the fake clock and then ends that 3 s step;
    // five rounds show it keeps waiting while no keywords are installed.
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(clock.WaitForSleepers(1));
      clock.Advance(3s);
    }
    // A sixth sleeper shows the monitor is still in the readiness wait, with nothing appended.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(m.alarm.Size(), 0u);
  }  // stop ends the wait
  // Without keywords the loop logs nothing and never reads or writes the record file.
  EXPECT_EQ(log.Text().find("[sys][CollectKernelLog]"), std::string::npos) << log.Text();
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("kernel.record")));
}

TEST(CollectKernelLogTest, MatchesSkipRuleAndRecordAcrossARestart) {
  LogCapture log;
  TempDir dir;
  const std::string messages = dir.Sub("messages");
  // Now is noon on 1 June 2024, so the Jun 1 headers are earlier the same day and pass the year
  // rule.
  common::FakeClock clock(At(Local(2024, 6, 1, 12, 0, 0)));
  WriteFile(messages,
            "Jun  1 10:00:00 host kernel: [1.0] EXT4-fs error one\n"
            "Jun  1 10:00:01 host sshd[7]: EXT4-fs error not the kernel\n"
            "Jun  1 10:00:02 host kernel: [2.0] Out of memory: Killed process 1\n"
            "Jun  1 10:00:02 host kernel: [2.5] EXT4-fs error two\n");
  {
    Monitor m(dir.path(), messages, clock);
    ASSERT_TRUE(clock.WaitForSleepers(1));  // waiting for keywords
    Install(m.conf, {{"EXT4-fs error", "ext4"}, {"Out of memory", "oom"}});
    clock.Advance(3s);  // the 3 s readiness wait ends
    // The sshd line is not a kernel line, so only three of the four lines match, in file order.
    EXPECT_EQ(m.WaitMatches(3), (Lines{"EXT4-fs error", "Out of memory", "EXT4-fs error"}));
    // The record ends at 10:00:02, the time of the last handled line.
    EXPECT_TRUE(WaitFor([&] { return ReadFile(dir.Sub("kernel.record")) == std::to_string(Local(2024, 6, 1, 10, 0, 2)); }));
  }
  EXPECT_EQ(log.Count("[sys][CollectKernelLog] Klog Config init finished,start to collect!"), 1u);
  // The logged line includes its trailing newline.
  EXPECT_EQ(log.Count("[sys][CollectKernelLog] match success update alarm,Jun  1 10:00:02 host kernel: [2.0] Out of "
                      "memory: Killed process 1\n"),
            1u);

  // Restart: the lines before the recorded time are skipped, the two at that time are
  // handled again, later ones (also one older line written late) follow the skip rule.
  Append(messages,
         "Jun  1 10:00:03 host kernel: [3.0] EXT4-fs error three\n"
         "Jun  1 09:59:00 host kernel: [3.5] EXT4-fs error late and older\n"
         "Jun  1 10:00:04 host kernel: [4.0] Out of memory again\n");
  // Against the record 10:00:02: 10:00:00 is skipped, and the two 10:00:02 lines and 10:00:03 are
  // handled. 09:59:00 is then compared with the newly recorded 10:00:03 and skipped, and 10:00:04
  // is handled, giving four matches.
  Monitor m(dir.path(), messages, clock);
  ASSERT_TRUE(clock.WaitForSleepers(1));  // waiting for keywords
  Install(m.conf, {{"EXT4-fs error", "ext4"}, {"Out of memory", "oom"}});
  clock.Advance(3s);
  EXPECT_EQ(m.WaitMatches(4), (Lines{"Out of memory", "EXT4-fs error", "EXT4-fs error", "Out of memory"}));
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dir.Sub("kernel.record")) == std::to_string(Local(2024, 6, 1, 10, 0, 4)); }));
  // Assigning an empty jthread requests stop and joins the old thread, so the following checks see
  // the final state.
  m.thread = {};
  EXPECT_EQ(m.alarm.Size(), 0u);
  // Each skip is logged with the line's time and the latest recorded time, which is updated line
  // by line as the second message shows.
  EXPECT_EQ(log.Count(fmt::format("[sys][CollectKernelLog] Ignore this log,{} < {}\n", Local(2024, 6, 1, 10, 0, 0),
                                  Local(2024, 6, 1, 10, 0, 2))),
            1u);
  EXPECT_EQ(log.Count(fmt::format("[sys][CollectKernelLog] Ignore this log,{} < {}\n", Local(2024, 6, 1, 9, 59, 0),
                                  Local(2024, 6, 1, 10, 0, 3))),
            1u);
}

// Read on the 1st of January, the December lines are last year's, so the January lines
// after them are not older and are handled.
TEST(CollectKernelLogTest, DecemberLinesReadInJanuaryDoNotBlindTheMonitor) {
  LogCapture log;
  TempDir dir;
  const std::string messages = dir.Sub("messages");
  // At 00:30 on 1 Jan 2025 the Dec 31 line resolves to 2024, so the Jan 1 00:10 line after it is
  // later, not older, and both are handled.
  common::FakeClock clock(At(Local(2025, 1, 1, 0, 30, 0)));
  WriteFile(messages,
            "Dec 31 23:58:00 host kernel: [1.0] EXT4-fs error december\n"
            "Jan  1 00:10:00 host kernel: [2.0] EXT4-fs error january\n");
  Monitor m(dir.path(), messages, clock);
  ASSERT_TRUE(clock.WaitForSleepers(1));  // waiting for keywords
  Install(m.conf, {{"EXT4-fs error", "ext4"}});
  clock.Advance(3s);
  EXPECT_EQ(m.WaitMatches(2), (Lines{"EXT4-fs error", "EXT4-fs error"}));
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dir.Sub("kernel.record")) == std::to_string(Local(2025, 1, 1, 0, 10, 0)); }));
  m.thread = {};
  EXPECT_EQ(log.Count("Ignore this log"), 0u);
}

TEST(CollectKernelLogTest, RecordFileNotWritableIsLoggedAndFollowingGoesOn) {
  LogCapture log;
  TempDir dir;
  const std::string messages = dir.Sub("messages");
  common::FakeClock clock(At(Local(2024, 6, 1, 12, 0, 0)));
  WriteFile(messages, "Jun  1 10:00:00 host kernel: one error\nJun  1 10:00:01 host kernel: two error\n");
  // The record directory does not exist: the read falls back to 0 and every record write fails,
  // but following and matching go on.
  Monitor m(dir.Sub("missing-dir"), messages, clock);
  ASSERT_TRUE(clock.WaitForSleepers(1));  // waiting for keywords
  Install(m.conf, {{"error", "err"}});
  clock.Advance(3s);
  EXPECT_EQ(m.WaitMatches(2).size(), 2u);
  m.thread = {};
  // One failed record write is logged per handled line, here two.
  EXPECT_EQ(log.Count("[sys][CollectKernelLog] Save log time failed,error: open " + dir.Sub("missing-dir") +
                      "/kernel.record: no such file or directory\n"),
            2u)
      << log.Text();
}

TEST(KernelLogAlarmTest, BoundedWhileNoCollectionRuns) {
  LogCapture log;
  kernelLogAlarm alarm;
  // Ten appends past the cap are dropped, and one warning covers the whole streak.
  for (size_t i = 0; i < kernelLogAlarm::kMaxItems + 10; ++i) alarm.Append("k");
  EXPECT_EQ(alarm.Size(), kernelLogAlarm::kMaxItems);
  EXPECT_EQ(log.Count("further matches are dropped"), 1u);
  EXPECT_EQ(alarm.Take().size(), kernelLogAlarm::kMaxItems);
  // After a Take empties the list, appending works again.
  alarm.Append("k");
  EXPECT_EQ(alarm.Take(), (Lines{"k"}));
}

}  // namespace
}  // namespace vexolt::sys
