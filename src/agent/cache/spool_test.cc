/*
 * Tests for the spool that keeps metric batches on disk. SpoolWriter::startToStore appends each
 * batch as one JSON line per point to a file named by its creation time in seconds. It reuses the
 * newest writable file until the splittime has passed, and records the times of files it creates
 * in the shared SpoolState. SpoolState::Seal marks a file the writer must no longer touch.
 * getFileNameArr scans a directory for files old enough to resend, deletes those past retention
 * and drops progress files whose spool file is gone.
 */
#include "agent/cache/spool.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/points.h"

namespace vexolt::cache {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;


// Only metric and value vary between points; endpoint, timestamp 1000, type and frequency are
// fixed, so tests tell lines apart by their metric name.
funcs::MetricValue Point(std::string metric, double value) {
  funcs::MetricValue p;
  p.set_metric(std::move(metric));
  p.set_endpoint("127.0.0.2");
  p.set_value(value);
  p.set_timestamp(1000);
  p.set_metrictype("gauge");
  p.set_frequency(10);
  return p;
}

// Points are named m0, m1, … in order, so in Batch({1.5, nan, inf, 2.5}) the last point is m3 at
// index 3.
funcs::Batch Batch(std::initializer_list<double> values) {
  funcs::Batch b;
  int i = 0;
  for (double v : values) *b.Add() = Point("m" + std::to_string(i++), v);
  return b;
}

// Splits on newlines without adding a trailing empty element: "a\n" gives {"a"} and "a\n\n" gives
// {"a", ""}. A file whose records each end in a newline therefore yields one entry per record,
// empty records included.
std::vector<std::string> Lines(const std::string& content) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string::npos) nl = content.size();
    out.push_back(content.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Uses the error_code overload, so a missing or unreadable directory gives an empty set instead of
// throwing.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

class SpoolWriterTest : public ::testing::Test {
 protected:
  // The fake wall clock starts at 1000, with splittime 60 and retention 3600; tests move time only
  // through SetWall.
  SpoolWriterTest() : clock_(testing::Unix(1000)) {
    config::GlobalConfig cfg;
    cfg.Resender.Splittime = 60;
    cfg.Resender.Retentiontime = 3600;
    cfg_.Replace(cfg);
  }
  vexolt::testing::LogCapture log_;
  TempDir tmp_;
  common::FakeClock clock_;
  config::ConfigStore cfg_;
  SpoolState state_;
  // Declared last, so the state, configuration store and clock it refers to are constructed before
  // it.
  SpoolWriter writer_{state_, cfg_, clock_};
};

TEST_F(SpoolWriterTest, NamesFilesByCreationTimeAndRotatesAfterSplittime) {
  const std::string dir = tmp_.Sub("spool/main");  // parents are created too
  EXPECT_EQ(writer_.startToStore(dir, Batch({1, 2})), 2);
  EXPECT_EQ(Entries(dir), (std::set<std::string>{"1000"}));
  EXPECT_EQ(state_.storeTimeStamp.load(), 1000);

  // 1050 is 50 seconds after 1000, within the 60-second splittime, so the batch joins file 1000,
  // which now holds 3 lines.
  clock_.SetWall(testing::Unix(1050));
  EXPECT_EQ(writer_.startToStore(dir, Batch({3})), 1);
  EXPECT_EQ(Entries(dir), (std::set<std::string>{"1000"}));
  EXPECT_EQ(Lines(ReadFile(dir + "/1000")).size(), 3u);

  // 1061 is 61 seconds after 1000, past the splittime, so a new file 1061 is created and becomes
  // storeTimeStamp.
  clock_.SetWall(testing::Unix(1061));
  EXPECT_EQ(writer_.startToStore(dir, Batch({4})), 1);
  EXPECT_EQ(Entries(dir), (std::set<std::string>{"1000", "1061"}));
  EXPECT_EQ(state_.storeTimeStamp.load(), 1061);
  EXPECT_EQ(Lines(ReadFile(dir + "/1061")).size(), 1u);

  struct stat st {};
  ASSERT_EQ(::stat((dir + "/1061").c_str(), &st), 0);
  // umask has no read-only form, so the mask is read by setting it and then restored at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // Files are expected to be created with 0666 and directories with 0777, each less the process
  // umask.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
}

TEST_F(SpoolWriterTest, FileTimeIsSharedByBothDirectories) {
  const std::string main_dir = tmp_.Sub("main");
  const std::string gray_dir = tmp_.Sub("main-gray");
  writer_.startToStore(main_dir, Batch({1}));
  // Ten seconds later the main file is still current, so the gray directory gets a file named by
  // the same time, 1000, not 1010.
  clock_.SetWall(testing::Unix(1010));
  // The gray directory does not exist yet; the batch still reaches a file of the shared time.
  EXPECT_EQ(writer_.startToStore(gray_dir, Batch({2, 3})), 2);
  EXPECT_EQ(Entries(gray_dir), (std::set<std::string>{"1000"}));
}

TEST_F(SpoolWriterTest, ReusesNewestFileAfterRestartAndSkipsForeignEntries) {
  const std::string dir = tmp_.path();
  WriteFile(dir + "/990", "");
  WriteFile(dir + "/notes", "keep me");
  // 990 is the newest file with a numeric name and is not past splittime at 1000, so it is reused;
  // notes is skipped as foreign.
  EXPECT_EQ(writer_.startToStore(dir, Batch({1})), 1);
  EXPECT_EQ(Entries(dir), (std::set<std::string>{"990", "notes"}));
  EXPECT_EQ(state_.storeTimeStamp.load(), 0);  // the reused file was not created here

  fs::remove(dir + "/990");
  // With 990 gone and only notes left, a new file named by the current time, 1200, is created.
  clock_.SetWall(testing::Unix(1200));
  EXPECT_EQ(writer_.startToStore(dir, Batch({1})), 1);
  EXPECT_EQ(Entries(dir), (std::set<std::string>{"1200", "notes"}));
  EXPECT_EQ(ReadFile(dir + "/notes"), "keep me");
  // Logged once, not at every look at the directory.
  EXPECT_EQ(log_.Count("[cache][getDataFileName] Invalid file Name: notes, err: parsing \"notes\": invalid syntax\n"),
            1u);
}

TEST_F(SpoolWriterTest, NonFiniteValueBecomesEmptyLine) {
  const std::string dir = tmp_.path();
  // NaN and infinity cannot be written as JSON numbers; they give empty lines, so line indexes
  // still match point indexes.
  writer_.startToStore(dir, Batch({1.5, std::nan(""), std::numeric_limits<double>::infinity(), 2.5}));
  auto lines = Lines(ReadFile(dir + "/1000"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("\"Value\":1.5"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "");
  EXPECT_NE(lines[3].find("\"Metric\":\"m3\""), std::string::npos) << lines[3];
}

TEST_F(SpoolWriterTest, BatchWithoutAnyFileIsNotWrittenToFileZero) {
  // A plain file named blocker makes creating blocker/spool fail.
  const std::string blocker = tmp_.Sub("blocker");
  WriteFile(blocker, "a plain file where the directory should be");
  // Nothing is written and no file named 0 appears; the failure is logged once with the count of
  // lost points.
  EXPECT_EQ(writer_.startToStore(blocker + "/spool", Batch({1, 2, 3})), 0);
  EXPECT_EQ(state_.storeTimeStamp.load(), 0);
  EXPECT_EQ(Entries(tmp_.path()), (std::set<std::string>{"blocker"}));
  EXPECT_EQ(log_.Count("[cache][startToStore] spool write to " + blocker + "/spool failed, 3 points lost: " +
                       "Create directory: " + blocker + "/spool, err: mkdir "),
            1u);
}

TEST_F(SpoolWriterTest, LargeBatchPassesThroughTheBufferWhole) {
  funcs::Batch b;
  for (int i = 0; i < 5000; ++i) {
    auto p = Point("sys.host.metric." + std::to_string(i), i + 0.5);
    if (i == 17) p.set_tags(std::string(9000, 't'));  // a line longer than the buffer
    *b.Add() = std::move(p);
  }
  EXPECT_EQ(writer_.startToStore(tmp_.path(), b), 5000);
  auto lines = Lines(ReadFile(tmp_.path() + "/1000"));
  ASSERT_EQ(lines.size(), 5000u);
  for (int i : {0, 16, 17, 18, 4999}) {
    auto back = funcs::FromJson(lines[i]);
    ASSERT_TRUE(back.ok()) << i;
    EXPECT_EQ(back->metric(), b[i].metric());
    EXPECT_EQ(back->tags(), b[i].tags());
  }
}

// Only regular files of the directory are appended to; anything else is refused at once
// (a FIFO does not block the open).
TEST(StoreThroughBuffTest, AppendsOnlyToRegularFiles) {
  TempDir tmp;
  const std::string target = tmp.Sub("target");
  WriteFile(target, "keep\n");
  fs::create_symlink(target, tmp.Sub("link"));
  fs::create_symlink(tmp.Sub("nowhere"), tmp.Sub("dangling"));
  ASSERT_EQ(::mkfifo(tmp.Sub("fifo").c_str(), 0666), 0);
  fs::create_directories(tmp.Sub("dir"));
  // A symlink, a dangling symlink, a FIFO and a directory are each refused; the target keeps its
  // content and the dangling link's target is not created.
  for (const char* name : {"link", "dangling", "fifo", "dir"}) {
    EXPECT_FALSE(SpoolWriter::StoreThroughBuff(tmp.Sub(name), Batch({1})).ok()) << name;
  }
  EXPECT_EQ(ReadFile(target), "keep\n");
  EXPECT_FALSE(fs::exists(tmp.Sub("nowhere")));
  // A name that does not exist yet is created as a regular file and takes both points.
  auto n = SpoolWriter::StoreThroughBuff(tmp.Sub("1000"), Batch({1, 2}));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
}

// Disk full: one ERROR line for a streak of failed writes, one INFO line when writing works
// again. The file size limit makes writes fail as a full disk does.
TEST_F(SpoolWriterTest, FailuresAreLoggedOncePerStreak) {
  const std::string dir = tmp_.path();
  funcs::Batch first;  // a file larger than the log, whose writes must not fail
  for (int i = 0; i < 5000; ++i) *first.Add() = Point("m", i);
  ASSERT_EQ(writer_.startToStore(dir, first), 5000);
  const auto size = fs::file_size(dir + "/1000");
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored so that exceeding the size limit makes the write fail instead of ending the
  // process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = size + 10;  // room for a part of one line
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  int64_t written = 0;
  // Five batches of 3 all fail: one ERROR line, and a streak of 5 writes with 15 points lost.
  for (int i = 0; i < 5; ++i) written += writer_.startToStore(dir, Batch({1, 2, 3}));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(written, 0);
  // The sixth batch succeeds and logs the INFO line that closes the streak.
  EXPECT_EQ(writer_.startToStore(dir, Batch({4, 5})), 2);
  EXPECT_EQ(log_.Count("[cache][startToStore] spool write to " + dir + " failed, 3 points lost: write " + dir +
                       "/1000: file too large"),
            1u);
  EXPECT_EQ(log_.Count("[cache][startToStore] spool write to " + dir + " works again after 5 failed writes, "
                       "15 points lost (first error: write " + dir + "/1000: file too large)\n"),
            1u);
  EXPECT_EQ(log_.Count("[cache][storeThroughBuff]"), 0u);
  // The line cut short by the failure was ended before the next batch: every later line is whole.
  auto lines = Lines(ReadFile(dir + "/1000"));
  // 5000 first lines, one line cut at the size limit and ended, then m0 and m1 from the batch that
  // succeeded.
  ASSERT_EQ(lines.size(), 5003u);
  EXPECT_FALSE(funcs::FromJson(lines[5000]).ok());
  EXPECT_EQ(funcs::FromJson(lines[5001])->metric(), "m0");
  EXPECT_EQ(funcs::FromJson(lines[5002])->metric(), "m1");
}

// A file the resender sealed receives no line again, even when the clock steps back into
// its splittime.
TEST_F(SpoolWriterTest, SealedFileIsNeverAppendedTo) {
  const std::string dir = tmp_.path();
  ASSERT_EQ(writer_.startToStore(dir, Batch({1})), 1);
  // 1060 − 1000 is exactly 60, not past the splittime, so the file is still current and cannot be
  // sealed; at 1061 it can, and the trailing slash on the directory is accepted.
  EXPECT_FALSE(state_.Seal(dir, 1000, 1060, 60));  // still current
  EXPECT_TRUE(state_.Seal(dir + "/", 1000, 1061, 60));
  clock_.SetWall(testing::Unix(1030));
  // Stepping back to 1030 falls within file 1000's splittime, but the file is sealed, so a new
  // file 1030 is created.
  EXPECT_EQ(writer_.startToStore(dir, Batch({2, 3})), 2);
  EXPECT_EQ(Lines(ReadFile(dir + "/1000")).size(), 1u);
  EXPECT_EQ(Entries(dir), (std::set<std::string>{"1000", "1030"}));
  state_.Unseal(dir, 1000);
  clock_.SetWall(testing::Unix(1040));
  // After Unseal, 1030 is newer than 1000 and still within its splittime, so it takes the line.
  EXPECT_EQ(writer_.startToStore(dir, Batch({4})), 1);
  EXPECT_EQ(Lines(ReadFile(dir + "/1030")).size(), 3u);  // the newest writable file
}

TEST(ParseSpoolNameTest, AcceptsOnlyDecimalIntegers) {
  struct Case {
    std::string name;
    std::optional<int64_t> want;
  } cases[] = {
      {"1700000000", 1700000000}, {"007", 7},     {"+12", 12},   {"-5", -5},          {"", std::nullopt},
      {"notes", std::nullopt},    {"12a", std::nullopt}, {"1.5", std::nullopt}, {"+-1", std::nullopt},
      {"--1", std::nullopt},      {"-", std::nullopt},   {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseSpoolName(c.name);
    EXPECT_EQ(got.ok(), c.want.has_value()) << c.name;
    if (got.ok() && c.want) {
      EXPECT_EQ(*got, *c.want) << c.name;
    }
  }
  // This message text appears inside the "Invalid file Name" log lines checked elsewhere.
  EXPECT_EQ(std::string(ParseSpoolName("notes").status().message()), "parsing \"notes\": invalid syntax");
}

TEST(GetFileNameArrTest, KeepsEligibleDeletesExpiredLeavesForeign) {
  vexolt::testing::LogCapture log;
  TempDir tmp;
  const int64_t now = 10000, S = 60, R = 3600;
  struct Case {
    int64_t age;
    bool kept;
    bool remains;
  } cases[] = {
      {0, false, true},       {S, false, true},      {S + 1, true, true}, {1000, true, true},
      {R, true, true},        {R + 1, false, false}, {50000, false, false},
      {-5, true, true},  // named in the future: resent like any other
  };
  std::vector<int64_t> want;
  for (const auto& c : cases) {
    WriteFile(tmp.Sub(std::to_string(now - c.age)), "x\n");
    if (c.kept) want.push_back(now - c.age);
  }
  WriteFile(tmp.Sub("notes"), "");
  // Listed files are expected in ascending order of time.
  std::sort(want.begin(), want.end());

  SpoolState state;
  auto got = getFileNameArr(now, tmp.path(), S, R, state);
  std::vector<int64_t> times;
  for (auto& f : got) times.push_back(f.time);
  EXPECT_EQ(times, want);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(tmp.Sub(std::to_string(now - c.age))), c.remains) << c.age;
  }
  EXPECT_TRUE(fs::exists(tmp.Sub("notes")));
  // A missing directory gives an empty list.
  EXPECT_TRUE(getFileNameArr(now, tmp.Sub("missing"), S, R, state).empty());
  // A second scan does not log notes again, so its message is counted once.
  getFileNameArr(now, tmp.path(), S, R, state);
  EXPECT_EQ(log.Count("[cache][getFileNameArr] Invalid file Name: notes, err: parsing \"notes\": invalid syntax\n"), 1u);
  // The expired file holds one line, reported as 1 point lost.
  EXPECT_EQ(log.Count("[cache][getFileNameArr] expired spool file " + tmp.Sub(std::to_string(now - R - 1)) +
                      " deleted unsent, 1 points\n"),
            1u);
}

// A stop between the removal of a resent file and that of its progress leaves the progress
// behind; the next scan removes it, and only it.
TEST(GetFileNameArrTest, RemovesProgressWhoseSpoolFileIsGone) {
  vexolt::testing::LogCapture log;
  TempDir tmp;
  WriteFile(tmp.Sub("5000"), "x\n");
  ASSERT_TRUE(WriteProgress(tmp.path(), "5000", 1).ok());
  WriteFile(tmp.Sub("5000.progress.tmp"), "1\n");
  ASSERT_TRUE(WriteProgress(tmp.path(), "4000", 3).ok());  // its file was removed
  WriteFile(tmp.Sub("3000.progress.tmp"), "2\n");
  WriteFile(tmp.Sub("notes.progress"), "");

  SpoolState state;
  // At 5100, file 5000 is 100 seconds old, past the 60-second splittime, so it is listed.
  auto got = getFileNameArr(5100, tmp.path(), 60, 3600, state);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "5000");
  // Of the progress entries, only those of 5000 and the unparsable notes.progress remain;
  // 4000.progress and 3000.progress.tmp are gone.
  EXPECT_EQ(Entries(tmp.path()),
            (std::set<std::string>{"5000", "5000.progress", "5000.progress.tmp", "notes.progress"}));
  // The progress of the remaining file is left at its value of 1.
  EXPECT_EQ(ReadProgress(tmp.path(), "5000"), 1);
  EXPECT_EQ(log.Count("[cache][getFileNameArr] removed " + tmp.path() +
                      "/4000.progress, the progress of a spool file that is gone\n"),
            1u);
}

}  // namespace
}  // namespace vexolt::cache
