// The spool writer and the resenders together on real directories, with the real transfer
// client and in-process sinks; only the clock is fake.

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/cache/resender.h"
#include "agent/cache/spool.h"
#include "agent/cache/test_upstream.h"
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

constexpr int64_t kT0 = 100000;
constexpr int64_t kSplitSeconds = 60;
constexpr int64_t kRetentionSeconds = 3600;
constexpr int64_t kUnavailable = 14;


funcs::MetricValue Point(const std::string& metric, const std::string& tags = "") {
  funcs::MetricValue p;
  p.set_metric(metric);
  p.set_endpoint("127.0.0.2");
  p.set_tags(tags);
  p.set_value(1.5);
  p.set_timestamp(kT0);
  p.set_metrictype("gauge");
  p.set_frequency(10);
  return p;
}

// Points named "<prefix><i>" for i in [from, from + n).
funcs::Batch Points(const std::string& prefix, int from, int n) {
  funcs::Batch b;
  for (int i = from; i < from + n; ++i) *b.Add() = Point(prefix + std::to_string(i));
  return b;
}

std::string Lines(const funcs::Batch& b) {
  std::string s;
  for (const auto& p : b) s += *funcs::ToJson(p) + "\n";
  return s;
}

// Metric names delivered to a sink, each with the number of times it arrived.
std::map<std::string, int> Delivered(const sink::SinkServer& sink) {
  std::map<std::string, int> got;
  for (const auto& r : sink.UpdateRequests()) {
    for (const auto& p : r.metricvalues()) ++got[p.metric()];
  }
  return got;
}

// Spooled, delivered, duplicated and lost points of one run.
struct Figures {
  int64_t spooled = 0, delivered = 0, duplicated = 0, lost = 0;
};

Figures Count(const std::set<std::string>& spooled, const std::map<std::string, int>& delivered) {
  Figures f;
  f.spooled = static_cast<int64_t>(spooled.size());
  for (const auto& [metric, n] : delivered) {
    if (spooled.count(metric) > 0) ++f.delivered;
    f.duplicated += n - 1;
  }
  f.lost = f.spooled - f.delivered;
  return f;
}

// Runs fn on a thread without the capabilities that let root read and write any file, so that file
// permissions hold for it as for any other user.
void WithoutPermissionOverride(const std::function<void()>& fn) {
  std::thread t([&] {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(::syscall(SYS_capget, &hdr, data), 0);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[0].effective &= ~(1u << cap);
    ASSERT_EQ(::syscall(SYS_capset, &hdr, data), 0);  // this thread only
    fn();
  });
  t.join();
}

class SpoolResendTest : public ::testing::Test {
 protected:
  SpoolResendTest() : clock_(testing::Unix(kT0)) {
    up_.Configure([&](config::GlobalConfig& c) {
      c.Resender.Splittime = kSplitSeconds;
      c.Resender.Retentiontime = kRetentionSeconds;
      c.Resender.Datadir = main_dir_;
      c.Resender.Datadirgray = gray_dir_;
    });
    fs::create_directories(main_dir_);
    fs::create_directories(gray_dir_);
  }

  // A resender built the way start-up builds it: for the directory it owns.
  std::unique_ptr<FillPointTimmer> Resender(const std::string& dir, RandFn rand = nullptr) {
    if (!rand) rand = [](int64_t) { return int64_t{0}; };
    return std::make_unique<FillPointTimmer>(
        dir, ResendDeps{up_.cfg(), clock_, up_.sender(), up_.counters(), state_, std::move(rand)});
  }
  void At(int64_t t) { clock_.SetWall(testing::Unix(t)); }

  vexolt::testing::LogCapture log_;
  TempDir tmp_;
  // The main spool lies under a path that contains "gray".
  const std::string main_dir_ = tmp_.Sub("graylog/data");
  const std::string gray_dir_ = tmp_.Sub("spool-g");
  common::FakeClock clock_;
  TestUpstream up_;
  SpoolState state_;
  SpoolWriter writer_{state_, up_.cfg(), clock_};
};

TEST_F(SpoolResendTest, MainSpoolUnderPathNamedGrayGoesToMainGroup) {
  writer_.startToStore(main_dir_, Points("main.", 0, 5));
  writer_.startToStore(gray_dir_, Points("gray.", 0, 3));
  At(kT0 + kSplitSeconds + 1);
  Resender(main_dir_)->RunPass({});
  Resender(gray_dir_)->RunPass({});
  EXPECT_EQ(up_.sink().PointsReceived(), 5);
  EXPECT_EQ(up_.gray_sink().PointsReceived(), 3);
  EXPECT_TRUE(fs::is_empty(main_dir_));
  EXPECT_TRUE(fs::is_empty(gray_dir_));
}

// The gray resender keeps at its file while only the main spool has newer files, and gives
// up (to start over) once a newer file of its own directory becomes eligible.
TEST_F(SpoolResendTest, GrayResenderWatchesItsOwnDirectory) {
  WriteFile(gray_dir_ + "/" + std::to_string(kT0 - 500), Lines(Points("gray.", 0, 4)));
  WriteFile(gray_dir_ + "/" + std::to_string(kT0 - kSplitSeconds + 10), Lines(Points("gray.", 4, 2)));  // current
  WriteFile(main_dir_ + "/" + std::to_string(kT0 - 100), Lines(Points("main.", 0, 2)));
  up_.Configure([](config::GlobalConfig& c) { c.Resender.Retentiontime = 1 << 30; });
  up_.gray_sink().SetFailCode(kUnavailable);
  auto gray = Resender(gray_dir_, [](int64_t) { return int64_t{1}; });  // every pause 1 s
  std::stop_source stop;
  auto pass = std::async(std::launch::async, [&] { gray->RunPass(stop.get_token()); });
  struct EndPass {  // on every way out of the test, before the pass is joined
    std::stop_source& stop;
    common::FakeClock& clock;
    ~EndPass() {
      stop.request_stop();
      clock.SetAutoAdvance(true);
    }
  } end_pass{stop, clock_};

  // Three failed attempts, then the persistent send pauses: the pass is still at its file.
  ASSERT_TRUE(up_.gray_sink().WaitForUpdateCalls(1, std::chrono::seconds(10)));
  for (int calls : {2, 3}) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(seconds(1));
    ASSERT_TRUE(up_.gray_sink().WaitForUpdateCalls(calls, std::chrono::seconds(10)));
  }
  EXPECT_TRUE(clock_.WaitForSleepers(1, std::chrono::seconds(5))) << "the pass gave up";
  EXPECT_EQ(pass.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Time runs on: the current gray file becomes eligible, and the pass starts over.
  clock_.SetAutoAdvance(true);
  bool ended = pass.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  stop.request_stop();
  pass.wait();
  EXPECT_TRUE(ended);
  EXPECT_EQ(up_.sink().UpdateCalls(), 0);
  EXPECT_TRUE(fs::exists(gray_dir_ + "/" + std::to_string(kT0 - 500)));
}

// A file that fails part-way keeps its progress: after a restart only the undelivered rest
// is sent.
TEST_F(SpoolResendTest, DeliveredBatchIsNeverSentAgain) {
  const std::string path = main_dir_ + "/" + std::to_string(kT0 - 500);
  WriteFile(path, Lines(Points("m.", 0, 2500)));
  std::stop_source stop;
  int long_pauses = 0;
  // The upstream fails after the first delivered batch; the agent stops during the
  // persistent send of the second.
  auto r = Resender(main_dir_, [&](int64_t n) {
    if (n == 33 && ++long_pauses == 1) up_.sink().SetFailCode(kUnavailable);
    if (n == 33 && long_pauses == 2) stop.request_stop();
    return int64_t{0};
  });
  r->RunPass(stop.get_token());
  EXPECT_EQ(up_.sink().PointsReceived(), 1000);
  EXPECT_TRUE(fs::exists(path));

  up_.sink().SetFailCode(0);
  Resender(main_dir_)->RunPass({});  // a new agent
  auto got = Delivered(up_.sink());
  EXPECT_EQ(got.size(), 2500u);
  EXPECT_EQ(up_.sink().PointsReceived(), 2500);  // nothing twice
  EXPECT_TRUE(fs::is_empty(main_dir_));
}

// When no new file can be created, the writer does not fall back to the file it created
// last once that file is older than splittime: the resender may be reading it.
TEST_F(SpoolResendTest, WriterDoesNotFallBackToAFileTheResenderOwns) {
  EXPECT_EQ(writer_.startToStore(main_dir_, Points("a.", 0, 3)), 3);
  const std::string old = main_dir_ + "/" + std::to_string(kT0);
  const std::string before = ReadFile(old);
  At(kT0 + kSplitSeconds + 1);
  ::chmod(main_dir_.c_str(), 0555);  // no new file can be created
  WithoutPermissionOverride([&] { EXPECT_EQ(writer_.startToStore(main_dir_, Points("b.", 0, 2)), 0); });
  ::chmod(main_dir_.c_str(), 0755);
  EXPECT_EQ(ReadFile(old), before);
}

// Writer and resender at the age boundary, concurrently: every point written is delivered
// exactly once. (Also run under the thread sanitizer.)
TEST_F(SpoolResendTest, WriterAndResenderMeetAtTheAgeBoundary) {
  std::atomic<bool> done{false};
  std::atomic<int> batches{0};
  std::thread writer([&] {
    int64_t second = 0;
    int in_second = 0;
    for (int i = 0; !done.load(); ++i) {
      const int64_t now = clock_.NowUnix();
      if (now != second) second = now, in_second = 0;
      if (in_second++ >= 20) {  // at most 20 batches per (fake) second
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      if (writer_.startToStore(main_dir_, Points(fmt::format("w{}.", i), 0, 5)) == 5) batches.fetch_add(1);
    }
  });
  auto r = Resender(main_dir_);
  for (int s = 0; s < 3 * kSplitSeconds; ++s) {
    clock_.Advance(seconds(1));
    // Let the writer get going in this second, then resend while it goes on writing.
    const int before = batches.load();
    for (int spin = 0; spin < 5000 && batches.load() == before; ++spin) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    r->RunPass({});
  }
  done = true;
  writer.join();
  clock_.Advance(seconds(kSplitSeconds + 1));
  r->RunPass({});
  auto got = Delivered(up_.sink());
  int64_t total = 0;
  for (const auto& [metric, n] : got) {
    EXPECT_EQ(n, 1) << metric;
    total += n;
  }
  EXPECT_EQ(total, 5 * batches.load());
  EXPECT_GT(batches.load(), 0);
  EXPECT_TRUE(fs::is_empty(main_dir_));
}

TEST_F(SpoolResendTest, SymlinkNamedLikeASpoolFileIsLeftAlone) {
  const std::string target = tmp_.Sub("precious");
  WriteFile(target, "do not touch\n");
  fs::create_symlink(target, main_dir_ + "/" + std::to_string(kT0 - 10));
  fs::create_symlink(target, gray_dir_ + "/" + std::to_string(kT0));
  state_.storeTimeStamp = kT0;  // the link in the gray directory has the writer's file name
  EXPECT_EQ(writer_.startToStore(main_dir_, Points("a.", 0, 2)), 2);
  EXPECT_EQ(writer_.startToStore(gray_dir_, Points("b.", 0, 2)), 0);
  EXPECT_EQ(ReadFile(target), "do not touch\n");

  At(kT0 + kSplitSeconds + 1);
  Resender(main_dir_)->RunPass({});
  EXPECT_EQ(ReadFile(target), "do not touch\n");
  EXPECT_TRUE(fs::is_symlink(main_dir_ + "/" + std::to_string(kT0 - 10)));
  EXPECT_EQ(up_.sink().PointsReceived(), 2);  // only the points of the writer's own file
}

TEST_F(SpoolResendTest, FileNamedInTheFutureIsResentAndNeverAppendedTo) {
  const std::string future = main_dir_ + "/" + std::to_string(kT0 + 100);
  const std::string content = Lines(Points("f.", 0, 3));
  WriteFile(future, content);
  EXPECT_EQ(writer_.startToStore(main_dir_, Points("a.", 0, 2)), 2);
  EXPECT_EQ(ReadFile(future), content);
  EXPECT_TRUE(fs::exists(main_dir_ + "/" + std::to_string(kT0)));

  Resender(main_dir_)->RunPass({});
  EXPECT_EQ(up_.sink().PointsReceived(), 3);
  EXPECT_FALSE(fs::exists(future));
  EXPECT_TRUE(fs::exists(main_dir_ + "/" + std::to_string(kT0)));  // still current
}

TEST_F(SpoolResendTest, UnreadableFileIsSkippedOnceLoggedAndOlderFilesStillSent) {
  const std::string locked = main_dir_ + "/" + std::to_string(kT0 - 100);
  WriteFile(locked, Lines(Points("locked.", 0, 2)));
  ::chmod(locked.c_str(), 0);
  WriteFile(main_dir_ + "/" + std::to_string(kT0 - 500), Lines(Points("old.", 0, 4)));
  auto r = Resender(main_dir_);
  WithoutPermissionOverride([&] {
    r->RunPass({});
    WriteFile(main_dir_ + "/" + std::to_string(kT0 - 400), Lines(Points("older.", 0, 1)));
    r->RunPass({});
  });
  EXPECT_EQ(up_.sink().PointsReceived(), 5);
  EXPECT_TRUE(fs::exists(locked));
  EXPECT_EQ(log_.Count("[cache][ReadThroughBuff] cannot read, skipped"), 1u);
}

TEST_F(SpoolResendTest, PointTooLargeForARequestIsSetAsideAndBatchesStayUnderTheLimit) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer checks every byte of a write or copy: on a busy machine one request of
  // several MiB then outlasts its deadline by minutes. The normal and AddressSanitizer
  // builds run this test.
  GTEST_SKIP() << "requests of several MiB are too slow under ThreadSanitizer";
#endif
  const std::string big(1536 * 1024, 'b');   // three of these exceed a request
  const std::string huge(5 << 20, 'h');      // larger than a request can be
  funcs::Batch b;
  *b.Add() = Point("small.0");
  for (int i = 0; i < 3; ++i) *b.Add() = Point("big." + std::to_string(i), big);
  *b.Add() = Point("huge", huge);
  *b.Add() = Point("small.1");
  WriteFile(main_dir_ + "/" + std::to_string(kT0 - 500), Lines(b));
  std::stop_source stop;
  int long_pauses = 0;  // two when all goes well: after the first batch and after the file
  Resender(main_dir_, [&](int64_t n) {
    if (n == 33 && ++long_pauses == 3) stop.request_stop();  // bounds a send that keeps failing
    return int64_t{0};
  })->RunPass(stop.get_token());
  auto got = Delivered(up_.sink());
  EXPECT_EQ(got.size(), 5u);
  EXPECT_EQ(got.count("huge"), 0u);
  for (const auto& req : up_.sink().UpdateRequests()) EXPECT_LT(req.ByteSizeLong(), size_t{4} << 20);
  EXPECT_EQ(log_.Count("metric huge"), 1u);
  EXPECT_EQ(log_.Count(huge.substr(0, 1000)), 0u);
  EXPECT_TRUE(fs::is_empty(main_dir_));
}

TEST_F(SpoolResendTest, TornLastLineIsEndedBeforeTheNextAppend) {
  const std::string path = main_dir_ + "/" + std::to_string(kT0);
  std::string torn = Lines(Points("before.", 0, 1));
  torn += Lines(Points("cut.", 0, 1)).substr(0, 20);
  WriteFile(path, torn);
  At(kT0 + 10);
  EXPECT_EQ(writer_.startToStore(main_dir_, Points("after.", 0, 2)), 2);
  At(kT0 + kSplitSeconds + 1);
  ::testing::internal::CaptureStdout();
  Resender(main_dir_)->RunPass({});
  ::testing::internal::GetCapturedStdout();
  auto got = Delivered(up_.sink());
  EXPECT_EQ(got, (std::map<std::string, int>{{"before.0", 1}, {"after.0", 1}, {"after.1", 1}}));
}

TEST_F(SpoolResendTest, EntriesThatAreNotSpoolFilesAreLoggedOnceEach) {
  WriteFile(main_dir_ + "/notes", "x");
  fs::create_directories(main_dir_ + "/" + std::to_string(kT0 - 300));
  auto r = Resender(main_dir_);
  for (int i = 0; i < 3; ++i) {
    r->RunPass({});
    writer_.startToStore(main_dir_, Points("a.", i, 1));
  }
  EXPECT_EQ(log_.Count("Invalid file Name: notes"), 1u);
  EXPECT_EQ(log_.Count(std::to_string(kT0 - 300) + " is not a regular file"), 1u);
  EXPECT_TRUE(fs::is_directory(main_dir_ + "/" + std::to_string(kT0 - 300)));
}

TEST_F(SpoolResendTest, RetentionOfZeroMeansOneDayAndExpiryIsLogged) {
  up_.Configure([](config::GlobalConfig& c) { c.Resender.Retentiontime = 0; });
  const std::string young = main_dir_ + "/" + std::to_string(kT0 - 1000);
  const std::string expired = main_dir_ + "/" + std::to_string(kT0 - 86401);
  WriteFile(young, Lines(Points("young.", 0, 3)));
  WriteFile(expired, Lines(Points("expired.", 0, 7)));
  up_.sink().SetFailCode(kUnavailable);
  std::stop_source stop;
  auto r = Resender(main_dir_, [&](int64_t n) {
    if (n == 33) stop.request_stop();  // give up the persistent send at once
    return int64_t{0};
  });
  r->RunPass(stop.get_token());
  r->RunPass(stop.get_token());  // scans again, sends nothing
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(expired));
  EXPECT_EQ(log_.Count("resend.retentiontime 0 is not above 0, using 86400 seconds"), 1u);
  EXPECT_EQ(log_.Count(fmt::format("expired spool file {} deleted unsent, 7 points", expired)), 1u);
}

// Main and gray spools resent together while the gray group is down for a while: the
// figures of one run.
TEST_F(SpoolResendTest, MainAndGrayResendTogether) {
  up_.Configure([](config::GlobalConfig& c) { c.Resender.Retentiontime = 1 << 30; });
  std::set<std::string> spooled;
  int64_t written = 0;
  for (int i = 0; i < 30; ++i) {  // 30 failed batches of 100 points, one every 10 s
    auto b = Points(fmt::format("b{}.", i), 0, 100);
    for (const auto& p : b) spooled.insert(p.metric());
    written += writer_.startToStore(main_dir_, b);
    written += writer_.startToStore(gray_dir_, b);
    clock_.Advance(seconds(10));
  }
  ASSERT_EQ(written, 2 * 3000);
  up_.gray_sink().SetFailCode(kUnavailable);
  auto main = Resender(main_dir_);
  auto gray = Resender(gray_dir_);
  main->Start();
  gray->Start();
  // Time moves on by a second whenever both tasks wait for it.
  std::jthread ticker([&](std::stop_token st) {
    while (!st.stop_requested()) {
      if (clock_.WaitForSleepers(2, std::chrono::milliseconds(50))) clock_.Advance(seconds(1));
    }
  });
  // (While the gray group fails its resender keeps trying and the clock stands still.)
  EXPECT_TRUE(up_.gray_sink().WaitForUpdateCalls(10, std::chrono::seconds(60)));
  up_.gray_sink().SetFailCode(0);
  EXPECT_TRUE(up_.sink().WaitForPoints(3000, std::chrono::seconds(60)));
  EXPECT_TRUE(up_.gray_sink().WaitForPoints(3000, std::chrono::seconds(60)));
  ticker.request_stop();
  ticker.join();
  main->Stop();
  gray->Stop();

  Figures m = Count(spooled, Delivered(up_.sink()));
  Figures g = Count(spooled, Delivered(up_.gray_sink()));
  std::printf("main: spooled %ld delivered %ld duplicated %ld lost %ld\n", m.spooled, m.delivered, m.duplicated,
              m.lost);
  std::printf("gray: spooled %ld delivered %ld duplicated %ld lost %ld (failed calls while down: %ld)\n", g.spooled,
              g.delivered, g.duplicated, g.lost,
              static_cast<long>(up_.gray_sink().UpdateCalls() - up_.gray_sink().UpdateRequests().size()));
  EXPECT_EQ(m.delivered, 3000);
  EXPECT_EQ(m.duplicated, 0);
  EXPECT_EQ(g.delivered, 3000);
  EXPECT_EQ(g.duplicated, 0);
  EXPECT_TRUE(fs::is_empty(main_dir_));
  EXPECT_TRUE(fs::is_empty(gray_dir_));
}

}  // namespace
}  // namespace vexolt::cache
