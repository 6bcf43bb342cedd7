#include "agent/cache/receive_data.h"

#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "agent/cache/test_upstream.h"
#include "testing/temp_dir.h"
#include "testing/points.h"

namespace vexolt::cache {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kStart = 1'700'000'000;

funcs::MetricValue Point(int i) {
  funcs::MetricValue p;
  p.set_metric("sys.host.m" + std::to_string(i));
  p.set_endpoint("127.0.0.2");
  p.set_value(i);
  p.set_timestamp(kStart);
  p.set_metrictype("gauge");
  p.set_frequency(10);
  return p;
}

// Lines in every file of dir.
int64_t SpooledLines(const std::string& dir) {
  int64_t n = 0;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    std::string s = testing::ReadFile(e.path().string());
    n += std::count(s.begin(), s.end(), '\n');
  }
  return n;
}

class ReceiveDataTest : public ::testing::Test {
 protected:
  ReceiveDataTest() : clock_(std::chrono::system_clock::time_point(seconds(kStart))) {
    Configure([](config::GlobalConfig& c) {
      c.Package.Size = 100;
      c.Package.Frequency = 60;
      c.Package.Queuelen = 1000;
      c.Resender.Enabled = true;
      c.Resender.Splittime = 60;
      c.Resender.Retentiontime = 3600;
    });
  }

  void Configure(const std::function<void(config::GlobalConfig&)>& fn) {
    up_.Configure([&](config::GlobalConfig& c) {
      c.Resender.Datadir = main_dir_;
      c.Resender.Datadirgray = gray_dir_;
      fn(c);
    });
  }

  std::unique_ptr<ReceiveData> Make() {
    return std::make_unique<ReceiveData>(
        ReceiveDeps{up_.cfg(), clock_, up_.sender(), up_.counters(), spool_, [](int64_t) { return int64_t{0}; }},
        up_.cfg().Get()->Package.Queuelen);
  }

  // Appends n points and sends them as one batch.
  void Send(ReceiveData& rd, int n = 1) {
    for (int i = 0; i < n; ++i) rd.appendData(Point(i));
    rd.sendData();
  }

  vexolt::testing::LogCapture log_;
  testing::TempDir tmp_;
  const std::string main_dir_ = tmp_.Sub("data");
  const std::string gray_dir_ = tmp_.Sub("datagray");
  common::FakeClock clock_;
  TestUpstream up_;
  SpoolState state_;
  SpoolWriter spool_{state_, up_.cfg(), clock_};
};

TEST_F(ReceiveDataTest, BatchesBySizeAndByTimer) {
  auto rd = Make();
  rd->StoreMetricValue(1000);
  rd->PackageDataTimer(60);
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the timer (the consumer starts at once)
  clock_.Advance(seconds(10));  // past the consumer's random start delay
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(rd->receiveQueue().Put(Point(i), {}));
  ASSERT_TRUE(up_.sink().WaitForPoints(200, seconds(10)));
  while (rd->batchSizeForTest() < 50) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(testing::RequestSizes(up_.sink()), (std::vector<int>{100, 100}));

  clock_.Advance(seconds(50));  // the tick at 60 s
  ASSERT_TRUE(up_.sink().WaitForPoints(250, seconds(10)));
  EXPECT_EQ(testing::RequestSizes(up_.sink()), (std::vector<int>{100, 100, 50}));
  auto reqs = up_.sink().UpdateRequests();
  EXPECT_EQ(reqs[2].metricvalues(49).metric(), "sys.host.m249");
  rd->Stop();
}

TEST_F(ReceiveDataTest, SizeZeroSendsEveryPointAlone) {
  Configure([](config::GlobalConfig& c) { c.Package.Size = 0; });
  clock_.SetAutoAdvance(true);  // no timer runs, so time moves only by the consumer's delay
  auto rd = Make();
  ::testing::internal::CaptureStdout();
  rd->StoreMetricValue(1000);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rd->receiveQueue().Put(Point(i), {}));
  ASSERT_TRUE(up_.sink().WaitForPoints(3, seconds(10)));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[cache][PackageDataTimer] start consumer data.\n");
  EXPECT_EQ(testing::RequestSizes(up_.sink()), (std::vector<int>{1, 1, 1}));
  rd->Stop();
}

TEST_F(ReceiveDataTest, QueueWithoutPlacesDropsEveryPoint) {
  Configure([](config::GlobalConfig& c) { c.Package.Queuelen = 0; c.Package.Size = 1; });
  clock_.SetAutoAdvance(true);
  auto rd = Make();
  rd->StoreMetricValue(0);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rd->receiveQueue().Put(Point(i), {}));
  rd->Stop();  // the consumer finishes the point it holds
  EXPECT_EQ(rd->batchSizeForTest(), 0u);
  EXPECT_EQ(up_.sink().UpdateCalls(), 0);
  EXPECT_EQ(log_.Count("[cache][StoreMetricValue] receiveQueue len exceed!\n"), 5u);
}

TEST_F(ReceiveDataTest, FailedBatchSpooledOnlyWhenResendEnabled) {
  up_.sink().SetFailCode(14);
  for (bool enabled : {false, true}) {
    Configure([&](config::GlobalConfig& c) { c.Resender.Enabled = enabled; });
    auto rd = Make();
    Send(*rd, 4);
    EXPECT_EQ(SpooledLines(main_dir_), enabled ? 4 : 0) << enabled;
    EXPECT_EQ(rd->batchSizeForTest(), 0u);
  }
  EXPECT_EQ(up_.sink().UpdateCalls(), 6);
  EXPECT_EQ(up_.counters().TransferRetryNum.load(), 4);
  for (int attempt : {0, 1, 2}) {
    EXPECT_EQ(log_.Count("[cache][sendData] ReceiveData\uFF0C sender to transfer failed, retry  " +
                         std::to_string(attempt) + "\n"),
              2u);
  }
  EXPECT_FALSE(fs::exists(gray_dir_));  // no gray channel configured
}

TEST_F(ReceiveDataTest, PauseStartsAfterTenFailedSendsGrowsAndResets) {
  Configure([](config::GlobalConfig& c) { c.Resender.Enabled = false; });
  auto rd = Make();
  up_.sink().SetFailCode(14);
  for (int i = 0; i < 10; ++i) Send(*rd);
  EXPECT_EQ(up_.sink().UpdateCalls(), 30);
  EXPECT_EQ(rd->pauseState().SleepTime, 30);
  EXPECT_EQ(rd->pauseState().StartSleepTime, kStart);

  // While paused, batches go to the spool without attempts, even with resending off.
  Send(*rd, 3);
  EXPECT_EQ(up_.sink().UpdateCalls(), 30);
  EXPECT_EQ(SpooledLines(main_dir_), 3);

  // Each window of failures after a pause has ended starts a longer one.
  for (int64_t want : {60, 120, 300, 300}) {
    clock_.Advance(seconds(rd->pauseState().SleepTime + 1));
    for (int i = 0; i < 9; ++i) Send(*rd);  // completes the window begun by the paused send
    EXPECT_EQ(rd->pauseState().SleepTime, want);
    EXPECT_EQ(rd->pauseState().StartSleepTime, clock_.NowUnix());
    Send(*rd);  // paused again: opens the next window without an attempt
  }

  // A window of successes leaves the pause length; one success among failures clears it.
  clock_.Advance(seconds(301));
  up_.sink().SetFailCode(0);
  for (int i = 0; i < 9; ++i) Send(*rd);
  EXPECT_EQ(rd->pauseState().SleepTime, 300);
  up_.sink().SetFailCode(14);
  Send(*rd);
  up_.sink().SetFailCode(0);
  for (int i = 0; i < 9; ++i) Send(*rd);
  EXPECT_EQ(rd->pauseState().SleepTime, 0);
  EXPECT_EQ(rd->pauseState().StartSleepTime, 0);
}

TEST_F(ReceiveDataTest, GrayChannelSendsCopyAndPrintsWhilePaused) {
  Configure([&](config::GlobalConfig& c) { c.Transfer.Gray = "/transfer/gray"; });
  auto rd = Make();
  Send(*rd, 2);
  EXPECT_EQ(testing::RequestSizes(up_.sink()), (std::vector<int>{2}));
  EXPECT_EQ(testing::RequestSizes(up_.gray_sink()), (std::vector<int>{2}));

  up_.gray_sink().SetFailCode(14);
  for (int i = 0; i < 9; ++i) Send(*rd);
  EXPECT_EQ(rd->pauseState().SleepTimeGray, 0);  // the window held a gray success
  for (int i = 0; i < 10; ++i) Send(*rd);
  EXPECT_EQ(rd->pauseState().SleepTimeGray, 30);
  EXPECT_EQ(rd->pauseState().SleepTime, 0);
  EXPECT_EQ(up_.counters().TransferGrayRetryNum.load(), 2 * 19);
  EXPECT_EQ(log_.Count("[grpc][sendData] sender to transfer gray failed, retry  2\n"), 19u);

  ::testing::internal::CaptureStdout();
  Send(*rd, 5);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "===>[gray] reqNum: 1, success: 0, failed: 0, StartSleepTime: " + std::to_string(kStart) +
                     ", sleep time: 30\n");
  EXPECT_EQ(SpooledLines(gray_dir_), 19 + 5);
  EXPECT_EQ(SpooledLines(main_dir_), 0);
}

TEST_F(ReceiveDataTest, ShutdownSpoolsBatchAndQueue) {
  Configure([&](config::GlobalConfig& c) { c.Transfer.Gray = "/transfer/gray"; });
  auto rd = Make();
  rd->appendData(Point(1));
  rd->appendData(Point(2));
  for (int i = 10; i < 15; ++i) ASSERT_TRUE(rd->receiveQueue().Put(Point(i), {}));
  auto r = rd->SpoolOnShutdown(milliseconds(1000));
  EXPECT_TRUE(r.batch_taken);
  EXPECT_EQ(r.points, 7);
  EXPECT_EQ(r.spooled, 7);
  EXPECT_EQ(r.spooled_gray, 7);
  EXPECT_EQ(SpooledLines(main_dir_), 7);
  EXPECT_EQ(SpooledLines(gray_dir_), 7);
  EXPECT_EQ(up_.sink().UpdateCalls() + up_.gray_sink().UpdateCalls(), 0);
}

TEST_F(ReceiveDataTest, ShutdownWritesNothingWithResendDisabled) {
  Configure([](config::GlobalConfig& c) { c.Resender.Enabled = false; });
  auto rd = Make();
  rd->appendData(Point(1));
  ASSERT_TRUE(rd->receiveQueue().Put(Point(2), {}));
  auto r = rd->SpoolOnShutdown(milliseconds(1000));
  EXPECT_EQ(r.points, 2);
  EXPECT_EQ(r.spooled, 0);
  EXPECT_FALSE(fs::exists(main_dir_));
}

// A stop during a slow send: the call is cut short at once, and the batch of that call
// (it may have arrived; a duplicate beats a loss), the queue and the gray copy still owed
// all reach the spool; no new attempt starts.
TEST_F(ReceiveDataTest, ShutdownCutsTheSendInProgressAndSpoolsItsBatch) {
  Configure([&](config::GlobalConfig& c) { c.Transfer.Gray = "/transfer/gray"; });
  auto rd = Make();
  up_.sink().SetDelay(seconds(40));
  for (int i = 0; i < 5; ++i) rd->appendData(Point(i));
  std::thread sender([&] { rd->sendData(); });
  ASSERT_TRUE(up_.sink().WaitForCallsInProgress(1, seconds(10)));
  for (int i = 10; i < 13; ++i) ASSERT_TRUE(rd->receiveQueue().Put(Point(i), {}));
  auto r = rd->SpoolOnShutdown(milliseconds(1000));
  sender.join();
  EXPECT_TRUE(r.batch_taken);
  EXPECT_EQ(r.points, 8);
  EXPECT_EQ(r.spooled, 8);
  EXPECT_EQ(r.spooled_gray, 8);
  EXPECT_EQ(SpooledLines(main_dir_), 8);
  EXPECT_EQ(SpooledLines(gray_dir_), 8);
  // The one cut call, and not a single attempt after it on either channel.
  EXPECT_EQ(up_.counters().TransferRetryNum.load(), 0);
  EXPECT_EQ(up_.gray_sink().UpdateCalls() + up_.gray_sink().CallsInProgress(), 0);
  EXPECT_EQ(up_.sink().PointsReceived(), 0);
}

// Counts the upload calls that start after the test raised its flag.
class CountingSender : public grpc::Sender {
 public:
  explicit CountingSender(grpc::Sender& inner) : inner_(inner) {}
  absl::Status Update(funcs::Batch& points, int retry) override {
    Count();
    return inner_.Update(points, retry);
  }
  absl::Status UpdateGary(funcs::Batch& points) override {
    Count();
    return inner_.UpdateGary(points);
  }
  void CancelCalls() override { inner_.CancelCalls(); }
  std::atomic<bool> stopping{false};
  std::atomic<int> calls_after{0};

 private:
  void Count() {
    if (stopping.load()) calls_after.fetch_add(1);
  }
  grpc::Sender& inner_;
};

// A backlog and a failing upstream at the stop: no attempt storm, and every point is either
// delivered or spooled (before: hundreds of calls in the last second and a lost batch).
TEST_F(ReceiveDataTest, ShutdownWithBacklogAndFailingUpstreamLosesNothing) {
  Configure([](config::GlobalConfig& c) {
    c.Package.Size = 20;
    c.Package.Queuelen = 5000;
  });
  clock_.SetAutoAdvance(true);  // attempts and their pauses run at full speed
  up_.sink().SetFailCode(14);
  CountingSender counting(up_.sender());
  auto rd = std::make_unique<ReceiveData>(
      ReceiveDeps{up_.cfg(), clock_, counting, up_.counters(), spool_, [](int64_t) { return int64_t{0}; }}, 5000);
  constexpr int kPoints = 2000;
  for (int i = 0; i < kPoints; ++i) ASSERT_TRUE(rd->receiveQueue().Put(Point(i), {}));
  rd->StoreMetricValue(5000);
  ASSERT_TRUE(up_.sink().WaitForUpdateCalls(6, seconds(20)));
  counting.stopping = true;
  auto r = rd->SpoolOnShutdown(milliseconds(1000));
  EXPECT_TRUE(r.batch_taken);
  EXPECT_LE(counting.calls_after.load(), 1);  // at most the one already on its way
  // Every point is in the spool exactly once (nothing was delivered).
  std::set<std::string> lines;
  int64_t total = 0;
  for (auto& e : fs::directory_iterator(main_dir_)) {
    std::istringstream in(testing::ReadFile(e.path().string()));
    for (std::string line; std::getline(in, line); ++total) lines.insert(line);
  }
  EXPECT_EQ(up_.sink().PointsReceived(), 0);
  EXPECT_EQ(total, kPoints);
  EXPECT_EQ(static_cast<int64_t>(lines.size()), kPoints);
}

// With places in the queue, producers wait while a slow send holds the consumer: nothing is
// dropped (the drop rule cannot fire), every point arrives once the upstream answers.
TEST_F(ReceiveDataTest, SmallQueueAndSlowUpstreamMakeProducersWaitAndLoseNothing) {
  Configure([](config::GlobalConfig& c) {
    c.Package.Size = 10;
    c.Package.Queuelen = 5;
  });
  clock_.SetAutoAdvance(true);
  up_.sink().SetDelay(milliseconds(1500));
  auto rd = Make();
  rd->StoreMetricValue(5);
  std::atomic<int> put{0};
  std::thread producer([&] {
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(rd->receiveQueue().Put(Point(i), {}));
      put.fetch_add(1);
    }
  });
  ASSERT_TRUE(up_.sink().WaitForCallsInProgress(1, seconds(10)));
  up_.sink().SetDelay(milliseconds(0));  // calls after the slow one are answered at once
  // While the first batch is on its way the producer fills the five places and waits.
  for (int i = 0; i < 1000 && rd->receiveQueue().Len() < 5; ++i) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(rd->receiveQueue().Len(), 5u);
  EXPECT_EQ(put.load(), 15);
  EXPECT_EQ(up_.sink().CallsInProgress(), 1);
  ASSERT_TRUE(up_.sink().WaitForPoints(40, seconds(20)));
  producer.join();
  EXPECT_EQ(testing::RequestSizes(up_.sink()), (std::vector<int>{10, 10, 10, 10}));
  EXPECT_EQ(log_.Count("[cache][StoreMetricValue] receiveQueue len exceed!\n"), 0u);
  rd->Stop();
}

}  // namespace
}  // namespace vexolt::cache
