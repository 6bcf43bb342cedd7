/*
 * Drives FillPointTimmer against a test upstream on a fake clock set to second 100000, with spool
 * files in temporary main and gray directories. The tests check batch sizes and order, broken,
 * long, empty, expired and foreign entries, group choice, retries and the periodic task. The
 * injected random function returns 0, so every pause lasts zero seconds.
 */
#include "agent/cache/resender.h"

#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "agent/cache/test_upstream.h"
#include "testing/temp_dir.h"
#include "testing/points.h"

namespace vexolt::cache {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::TempDir;
using testing::WriteFile;

constexpr int64_t kNow = 100000;
// A file exactly kSplit seconds old counts as current and is not read.
constexpr int64_t kSplit = 60;
constexpr int64_t kRetention = 3600;

// Each line is one JSON point ending in a newline, and the metric name carries i so tests can
// check order.
std::string PointLine(int i, const std::string& tags = "") {
  funcs::MetricValue p;
  p.set_metric("sys.host.m" + std::to_string(i));
  p.set_endpoint("127.0.0.2");
  p.set_tags(tags);
  p.set_value(i + 0.5);
  p.set_timestamp(kNow - 600);
  p.set_metrictype("gauge");
  p.set_frequency(10);
  return *funcs::ToJson(p) + "\n";
}

std::string PointLines(int from, int n) {
  std::string s;
  for (int i = from; i < from + n; ++i) s += PointLine(i);
  return s;
}

class ResenderTest : public ::testing::Test {
 protected:
  ResenderTest() : clock_(std::chrono::system_clock::time_point(seconds(kNow))) {
    up_.Configure([&](config::GlobalConfig& c) {
      c.Resender.Splittime = kSplit;
      c.Resender.Retentiontime = kRetention;
      c.Resender.Datadir = main_dir_;
      c.Resender.Datadirgray = gray_dir_;
    });
    fs::create_directories(main_dir_);
    fs::create_directories(gray_dir_);
  }

  std::unique_ptr<FillPointTimmer> Resender(const std::string& dir) {
    return std::make_unique<FillPointTimmer>(
        dir, ResendDeps{up_.cfg(), clock_, up_.sender(), up_.counters(), state_, [](int64_t) { return int64_t{0}; }});
  }
  // A spool file of the given age.
  std::string File(const std::string& dir, int64_t age, const std::string& content) {
    // A spool file is named by the second it began, kNow - age.
    std::string path = dir + "/" + std::to_string(kNow - age);
    WriteFile(path, content);
    return path;
  }

  vexolt::testing::LogCapture log_;
  TempDir tmp_;
  const std::string main_dir_ = tmp_.Sub("data");
  const std::string gray_dir_ = tmp_.Sub("datagray");
  common::FakeClock clock_;
  TestUpstream up_;
  SpoolState state_;
};

size_t TestLogCount(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

TEST_F(ResenderTest, ResendsInBatchesOfThousandNewestFirstThenDeletes) {
  auto older = File(main_dir_, 500, PointLines(0, 2500));
  auto newer = File(main_dir_, 100, PointLines(5000, 10));
  auto current = File(main_dir_, kSplit, PointLines(9000, 5));
  auto r = Resender(main_dir_);
  r->RunPass({});
  // The newest eligible file goes first (10 points), then the 2500-point file as 1000, 1000 and
  // 500; the file of age kSplit is not yet eligible.
  EXPECT_EQ(testing::RequestSizes(up_.sink()), (std::vector<int>{10, 1000, 1000, 500}));
  auto reqs = up_.sink().UpdateRequests();
  EXPECT_EQ(reqs[0].metricvalues(0).metric(), "sys.host.m5000");
  EXPECT_EQ(reqs[3].metricvalues(499).metric(), "sys.host.m2499");
  EXPECT_FALSE(fs::exists(older));
  EXPECT_FALSE(fs::exists(newer));
  EXPECT_TRUE(fs::exists(current));
  // The newest eligible file is the one of age 100, not the current one.
  EXPECT_EQ(r->LatestFileName(), kNow - 100);
  EXPECT_EQ(up_.gray_sink().UpdateCalls(), 0);
}

TEST_F(ResenderTest, SkipsBrokenAndEmptyLinesAndReadsLongLinesWhole) {
  const std::string long_tags(6000, 't');
  // Six lines: three valid points, a broken object, an empty line and plain text; the 6000-byte
  // tags still fit in both a line and a request.
  std::string content = PointLine(1) + "{\"Metric\": broken\n" + "\n" + PointLine(2, long_tags) +
                        "not json at all\n" + PointLine(3);
  File(main_dir_, 300, content);
  ::testing::internal::CaptureStdout();
  Resender(main_dir_)->RunPass({});
  std::string out = ::testing::internal::GetCapturedStdout();
  // Each of the three undecodable lines is reported once in the log and once on standard output.
  EXPECT_EQ(log_.Count("[receiver][ReadThroughBuff] unmarshal failed,err="), 3u);
  EXPECT_EQ(TestLogCount(out, "[receiver][ReadThroughBuff] unmarshal failed,err="), 3u);
  auto reqs = up_.sink().UpdateRequests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].metricvalues_size(), 3);
  EXPECT_EQ(reqs[0].metricvalues(1).tags(), long_tags);
  EXPECT_EQ(reqs[0].metricvalues(2).metric(), "sys.host.m3");
  EXPECT_TRUE(fs::is_empty(main_dir_));
}

TEST_F(ResenderTest, GrayDirectoryGoesToGrayGroup) {
  auto path = File(gray_dir_, 300, PointLines(0, 7));
  up_.gray_sink().SetFailCode(14);
  // With UNAVAILABLE (14) on the gray sink, all three attempts fail, so two retries are counted
  // and the last log line names retry 2.
  EXPECT_FALSE(Resender(gray_dir_)->sendData(*std::make_unique<funcs::Batch>(), {}));
  EXPECT_EQ(log_.Count("[cache][sendData] Filled point sender to transfer failed, retry 2 (gray)\n"), 1u);
  EXPECT_EQ(up_.counters().TransferGrayRetryNum.load(), 2);
  up_.gray_sink().SetFailCode(0);
  Resender(gray_dir_)->RunPass({});
  EXPECT_EQ(up_.sink().UpdateCalls(), 0);
  EXPECT_EQ(testing::RequestSizes(up_.gray_sink()), (std::vector<int>{7}));  // failed calls are not kept
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ResenderTest, EmptyFileDeletedAtFirstPassWithoutSending) {
  // An empty file still goes through the final send, which for the main group succeeds without a
  // request, so the file is deleted.
  auto path = File(main_dir_, 300, "");
  Resender(main_dir_)->RunPass({});
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(up_.sink().UpdateCalls(), 0);
}

TEST_F(ResenderTest, ExpiredFilesDeletedUnsentForeignEntriesLeftAlone) {
  // A file older than the retention is deleted unsent, and a name that does not parse as a number
  // is logged and kept.
  auto expired = File(main_dir_, kRetention + 1, PointLines(0, 3));
  WriteFile(main_dir_ + "/notes", "x");
  Resender(main_dir_)->RunPass({});
  EXPECT_FALSE(fs::exists(expired));
  EXPECT_TRUE(fs::exists(main_dir_ + "/notes"));
  EXPECT_EQ(up_.sink().UpdateCalls(), 0);
  EXPECT_EQ(log_.Count("[cache][getFileNameArr] Invalid file Name: notes, err: parsing \"notes\": invalid syntax\n"), 1u);
}

TEST_F(ResenderTest, FailedFileStaysAndPassRestartsWhenNewerFileIsEligible) {
  auto older = File(main_dir_, 500, PointLines(0, 5));
  up_.sink().SetFailCode(14);  // UNAVAILABLE
  auto r = Resender(main_dir_);
  // Created after the resender but before the send, so persistentSend sees a change at its first
  // check and gives up after one round of three attempts.
  auto newer = File(main_dir_, 100, PointLines(100, 2));  // eligible and newer than LatestFileName
  EXPECT_EQ(r->ReadThroughBuff(older, {}), FillPointTimmer::FileResult::kFailed);
  EXPECT_TRUE(fs::exists(older));
  EXPECT_EQ(up_.counters().TransferRetryNum.load(), 2);
  EXPECT_EQ(up_.sink().UpdateCalls(), 3);
  for (int attempt : {0, 1, 2}) {
    EXPECT_EQ(log_.Count(fmt::format("[cache][sendData] Filled point sender to transfer failed, retry {} ()\n", attempt)),
              1u);
  }

  up_.sink().SetFailCode(0);
  r->RunPass({});
  // The next pass sends the newer file first, then the older one from its first line, since none
  // of its batches was delivered.
  EXPECT_EQ(testing::RequestSizes(up_.sink()), (std::vector<int>{2, 5}));  // newest first
  EXPECT_TRUE(fs::is_empty(main_dir_));
}

TEST_F(ResenderTest, EntryThatIsNoRegularFileIsLeftAloneAndOlderFilesStillSent) {
  // A directory carrying a spool name is logged by the scan and left in place, and the pass goes
  // on to the older file.
  const std::string dir = main_dir_ + "/" + std::to_string(kNow - 100);
  fs::create_directories(dir);
  auto older = File(main_dir_, 500, PointLines(0, 4));
  Resender(main_dir_)->RunPass({});
  EXPECT_EQ(testing::RequestSizes(up_.sink()), (std::vector<int>{4}));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(log_.Count("[cache][getFileNameArr] " + dir + " is not a regular file, left alone\n"), 1u);
}

TEST_F(ResenderTest, GroupIsTheOneWhoseDirectoryItIs) {
  // A directory equal to main is main; a trailing slash or "/./" still matches gray; a directory
  // configured as both is main; an empty gray setting leaves every directory main.
  struct Case {
    std::string main, gray, dir;
    SpoolGroup want;
  } cases[] = {
      {"/srv/graylog/data", "/srv/spool-g", "/srv/graylog/data", SpoolGroup::kMain},
      {"/srv/graylog/data", "/srv/spool-g", "/srv/spool-g/", SpoolGroup::kGray},
      {"/srv/a", "/srv/b", "/srv/./b", SpoolGroup::kGray},
      {"/srv/same", "/srv/same", "/srv/same", SpoolGroup::kMain},
      {"/srv/a", "", "/srv/gray", SpoolGroup::kMain},
  };
  for (const auto& c : cases) {
    up_.Configure([&](config::GlobalConfig& cfg) {
      cfg.Resender.Datadir = c.main;
      cfg.Resender.Datadirgray = c.gray;
    });
    EXPECT_EQ(Resender(c.dir)->group(), c.want) << c.dir;
  }
  // A group passed explicitly overrides the group the directory would get.
  FillPointTimmer explicit_gray(main_dir_, ResendDeps{up_.cfg(), clock_, up_.sender(), up_.counters(), state_, {}},
                                SpoolGroup::kGray);
  EXPECT_EQ(explicit_gray.group(), SpoolGroup::kGray);
}

TEST_F(ResenderTest, TaskResendsAndStops) {
  // With auto-advance set on the fake clock, the task's timed waits can complete; the 1500 points
  // arrive as batches of 1000 and 500.
  clock_.SetAutoAdvance(true);
  auto path = File(main_dir_, 300, PointLines(0, 1500));
  auto r = Resender(main_dir_);
  r->Start();
  EXPECT_TRUE(up_.sink().WaitForPoints(1500, std::chrono::seconds(20)));
  // Stop joins the task, so the removal that follows the last batch has run before the check.
  r->Stop();
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace vexolt::cache
