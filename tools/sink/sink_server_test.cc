/*
 * Exercises SinkServer end to end over a real loopback gRPC channel. Each SinkTest starts a sink,
 * builds Transfer and HeartBeater stubs on one channel to its address, drives calls, then checks
 * the replies, the sink's counters, its kept requests and its JSON record file. Knob tests set the
 * fail code, invalid count or delay before the call they target, because a knob applies only to
 * calls that arrive after it is set. The free-standing tests cover the listen-address rules, port
 * reuse after Stop, and the klog-conf text parser together with the KernelLogConf reply.
 */
#include "sink/sink_server.h"

#include <future>
#include <sstream>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace vexolt::sink {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Points differ in tags ("cpu=cpu<i>") and value (12.5 + i), so tests can tell them apart: with
// points=3 the values are 12.5, 13.5 and 14.5. The token is set so the record test can show that
// it is left out.
vexolt::TransferRequest MakeRequest(int points) {
  vexolt::TransferRequest req;
  req.set_sessionid("0b4d3c8e-8b3a-4a59-9d39-5c3a1e0f7a11");
  req.set_ip("127.0.0.2");
  req.set_token("secret-upload-token");
  for (int i = 0; i < points; ++i) {
    auto* mv = req.add_metricvalues();
    mv->set_metric("sys.host.cpu.usage");
    mv->set_endpoint("127.0.0.2");
    mv->set_tags("cpu=cpu" + std::to_string(i));
    mv->set_value(12.5 + i);
    mv->set_timestamp(1700000000);
    mv->set_metrictype("gauge");
    mv->set_frequency(10);
  }
  return req;
}

class SinkTest : public ::testing::Test {
 protected:
  // Both stubs are built on the same channel, so the sink sees Transfer and HeartBeater calls from
  // one client connection.
  void StartSink(SinkOptions opts = {}) {
    sink_ = std::make_unique<SinkServer>(std::move(opts));
    ASSERT_TRUE(sink_->Start().ok());
    auto channel = ::grpc::CreateChannel(sink_->address(), ::grpc::InsecureChannelCredentials());
    transfer_ = vexolt::Transfer::NewStub(channel);
    hbs_ = vexolt::HeartBeater::NewStub(channel);
  }

  ::grpc::Status Update(const vexolt::TransferRequest& req, vexolt::TransferResponse* resp,
                        milliseconds deadline = seconds(5)) {
    ::grpc::ClientContext ctx;
    // Every call has a deadline (5 s by default), so a sink that never answers fails the test
    // instead of hanging it. The delay tests pass other deadlines.
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    return transfer_->Update(&ctx, req, resp);
  }

  // Created per test by StartSink; the stubs stay null until then.
  std::unique_ptr<SinkServer> sink_;
  std::unique_ptr<vexolt::Transfer::Stub> transfer_;
  std::unique_ptr<vexolt::HeartBeater::Stub> hbs_;
};

TEST_F(SinkTest, UpdateIsAnsweredCountedKeptAndRecordedWithoutToken) {
  testing::TempDir dir;
  SinkOptions opts;
  opts.record_path = dir.Sub("record.jsonl");
  StartSink(opts);
  ASSERT_GT(sink_->port(), 0);
  EXPECT_EQ(sink_->address(), "127.0.0.1:" + std::to_string(sink_->port()));
  // Set before the call because knobs affect only calls that arrive afterwards; the reply must
  // echo this value.
  sink_->SetLatency(7);

  vexolt::TransferResponse resp;
  ASSERT_TRUE(Update(MakeRequest(3), &resp).ok());
  // total is the number of points sent; invalid is 0 because the invalid knob was never set.
  EXPECT_EQ(resp.total(), 3);
  EXPECT_EQ(resp.invalid(), 0);
  EXPECT_EQ(resp.latency(), 7);
  EXPECT_EQ(resp.message(), "ok");
  EXPECT_EQ(resp.sessionid(), "0b4d3c8e-8b3a-4a59-9d39-5c3a1e0f7a11");

  vexolt::HeartbeatAliveRequest hb;
  hb.set_ip("127.0.0.2");
  hb.set_count(5);
  vexolt::HeartbeatAliveResponse hb_resp;
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + seconds(5));
  ASSERT_TRUE(hbs_->HeartbeatAlive(&ctx, hb, &hb_resp).ok());
  EXPECT_EQ(hb_resp.ip(), "127.0.0.2");
  EXPECT_EQ(hb_resp.count(), 5);
  // The request carries no timestamp, so a non-zero value here comes from the sink.
  EXPECT_GT(hb_resp.timestamp(), 1600000000);

  vexolt::TransferStringRequest sreq;
  sreq.set_sessionid("s-1");
  sreq.set_token("secret-upload-token");
  sreq.add_metricvalues()->set_value("up");
  sreq.add_metricvalues()->set_value("down");
  vexolt::TransferStringResponse sresp;
  ::grpc::ClientContext sctx;
  sctx.set_deadline(std::chrono::system_clock::now() + seconds(5));
  ASSERT_TRUE(transfer_->StringUpdate(&sctx, sreq, &sresp).ok());
  // Two string values give a total of 2. These points are not added to PointsReceived, which stays
  // at the Update call's 3.
  EXPECT_EQ(sresp.total(), 2);
  EXPECT_EQ(sresp.sessionid(), "s-1");
  EXPECT_EQ(sresp.message(), "ok");

  EXPECT_EQ(sink_->UpdateCalls(), 1);
  EXPECT_EQ(sink_->StringUpdateCalls(), 1);
  ASSERT_EQ(sink_->StringUpdateRequests().size(), 1u);
  EXPECT_EQ(sink_->HeartbeatCalls(), 1);
  EXPECT_EQ(sink_->PointsReceived(), 3);
  ASSERT_EQ(sink_->UpdateRequests().size(), 1u);
  EXPECT_EQ(sink_->UpdateRequests()[0].metricvalues(2).tags(), "cpu=cpu2");
  ASSERT_EQ(sink_->HeartbeatRequests().size(), 1u);
  // The sink is stopped before the record file is read, so no further call can add lines while it
  // is parsed.
  sink_->Stop();

  const std::string text = testing::ReadFile(dir.Sub("record.jsonl"));
  // The record must lack both the token value and any "Token" key: the whole field is dropped, not
  // only its value.
  EXPECT_EQ(text.find("secret-upload-token"), std::string::npos);
  EXPECT_EQ(text.find("Token"), std::string::npos);
  std::istringstream lines(text);
  std::string line;
  std::vector<nlohmann::json> records;
  while (std::getline(lines, line)) records.push_back(nlohmann::json::parse(line));
  // The three calls were made one after another, so the records follow call order: Update,
  // HeartbeatAlive, StringUpdate.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["kind"], "Update");
  EXPECT_EQ(records[0]["code"], 0);
  EXPECT_TRUE(records[0]["time"].is_string());
  EXPECT_EQ(records[0]["request"]["SessionId"], "0b4d3c8e-8b3a-4a59-9d39-5c3a1e0f7a11");
  EXPECT_EQ(records[0]["request"]["MetricValues"].size(), 3u);
  // The second point's value is 12.5 + 1 = 13.5.
  EXPECT_EQ(records[0]["request"]["MetricValues"][1]["Value"], 13.5);
  EXPECT_EQ(records[1]["kind"], "HeartbeatAlive");
  EXPECT_EQ(records[1]["request"]["Count"], "5");  // int64 is a JSON string in this mapping
  EXPECT_EQ(records[2]["kind"], "StringUpdate");
  EXPECT_EQ(records[2]["request"]["MetricValues"][1]["Value"], "down");
}

TEST_F(SinkTest, FailCodeFailsCallsWithoutCountingPoints) {
  StartSink();
  sink_->SetFailCode(static_cast<int>(::grpc::StatusCode::UNAVAILABLE));
  vexolt::TransferResponse resp;
  ::grpc::Status st = Update(MakeRequest(2), &resp);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNAVAILABLE);
  // The failed call still counts in UpdateCalls because it was answered, but its points and
  // request are not kept.
  EXPECT_EQ(sink_->UpdateCalls(), 1);
  EXPECT_EQ(sink_->PointsReceived(), 0);
  EXPECT_TRUE(sink_->UpdateRequests().empty());

  // Code 0 restores success; the next call adds to both the call count and the points.
  sink_->SetFailCode(0);
  EXPECT_TRUE(Update(MakeRequest(2), &resp).ok());
  EXPECT_EQ(sink_->UpdateCalls(), 2);
  EXPECT_EQ(sink_->PointsReceived(), 2);
}

TEST_F(SinkTest, InvalidKnob) {
  StartSink();
  struct Case {
    int64_t knob;
    int points;
    int64_t want;
  };
  // The cases are: knob 0 gives none; 2 of 4 gives 2; 9 is capped at the 4 points received; -1
  // gives all 4; -1 with no points gives 0. total always equals the number of points sent.
  for (const Case& c : {Case{0, 4, 0}, Case{2, 4, 2}, Case{9, 4, 4}, Case{-1, 4, 4}, Case{-1, 0, 0}}) {
    sink_->SetInvalid(c.knob);
    vexolt::TransferResponse resp;
    ASSERT_TRUE(Update(MakeRequest(c.points), &resp).ok());
    EXPECT_EQ(resp.total(), c.points);
    EXPECT_EQ(resp.invalid(), c.want) << "knob " << c.knob;
  }
}

TEST_F(SinkTest, DelayOutlivingTheClientDeadlineFailsTheCall) {
  StartSink();
  vexolt::TransferResponse resp;
  ASSERT_TRUE(Update(MakeRequest(1), &resp).ok());  // the channel is up before the timed call
  sink_->SetDelay(seconds(60));
  ::grpc::Status st = Update(MakeRequest(1), &resp, seconds(1));
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  // The handler notices the abandoned call long before its delay is over.
  ASSERT_TRUE(sink_->WaitForUpdateCalls(2, seconds(20)));
  // The abandoned call counts as answered (2 calls), but its point is not received, so the total
  // stays at the first call's 1.
  EXPECT_EQ(sink_->PointsReceived(), 1);
  EXPECT_EQ(sink_->UpdateRequests().size(), 1u);

  // A 50 ms delay fits within the default 5 s deadline, so the call succeeds after it.
  sink_->SetDelay(milliseconds(50));
  EXPECT_TRUE(Update(MakeRequest(1), &resp).ok());
  EXPECT_EQ(sink_->PointsReceived(), 2);
}

TEST_F(SinkTest, StopEndsDelayedCallsPromptly) {
  StartSink();
  // Five minutes is longer than the client's 60 s deadline and every wait below, so only Stop can
  // end the call in time.
  sink_->SetDelay(std::chrono::minutes(5));
  // The call blocks inside the sink's delay, so it runs on its own thread while this thread calls
  // Stop.
  auto call = std::async(std::launch::async, [&] {
    vexolt::TransferResponse resp;
    return Update(MakeRequest(1), &resp, seconds(60)).error_code();
  });
  // Waiting until the call is in progress makes sure Stop meets a delayed call already in the
  // handler, not one still on its way.
  ASSERT_TRUE(sink_->WaitForCallsInProgress(1, seconds(10)));
  sink_->Stop();
  ASSERT_EQ(call.wait_for(seconds(10)), std::future_status::ready);
  // The test accepts any non-OK code.
  EXPECT_NE(call.get(), ::grpc::StatusCode::OK);
  EXPECT_EQ(sink_->PointsReceived(), 0);
}

TEST(SinkAddressTest, OnlyLoopbackListenAddresses) {
  for (const char* ok : {"127.0.0.1:0", "127.0.0.2:8433", "localhost:1", "[::1]:9000"}) {
    EXPECT_TRUE(SplitLoopbackAddress(ok).ok()) << ok;
  }
  // The rejected cases are: wildcard, non-loopback, empty host, missing port, non-numeric port,
  // port above 65535, IPv6 wildcard, non-loopback name, and empty input.
  for (const char* bad : {"0.0.0.0:8433", "10.0.0.1:1", ":8433", "127.0.0.1", "127.0.0.1:x",
                          "127.0.0.1:70000", "[::]:1", "example.com:80", ""}) {
    EXPECT_FALSE(SplitLoopbackAddress(bad).ok()) << bad;
  }
  SinkOptions opts;
  opts.listen = "0.0.0.0:0";
  SinkServer sink(opts);
  // Start applies the same loopback rule, so a wildcard listen option fails before anything is
  // served.
  EXPECT_FALSE(sink.Start().ok());
}

TEST(SinkAddressTest, SecondSinkOnTheSamePortIsRefusedAndAStoppedSinkRestarts) {
  SinkServer first;
  ASSERT_TRUE(first.Start().ok());
  SinkOptions opts;
  // The second sink asks for the exact port the first one bound.
  opts.listen = first.address();
  SinkServer second(opts);
  EXPECT_FALSE(second.Start().ok());

  first.Stop();
  // After the first sink stops, its port is released, so the same options now succeed.
  ASSERT_TRUE(second.Start().ok());  // the same port, free again
  EXPECT_EQ(second.address(), opts.listen);
  second.Stop();
  // The second Stop on an already stopped sink must do nothing.
  second.Stop();
}

TEST(KlogConfTextTest, OneKeywordPerLine) {
  auto confs = ParseKlogConfText(
      "# id name shortname\n"
      "1 EXT4-fs error ext4\n"
      "\n"
      "  2\tOut of memory: Killed process   oom  \r\n"
      "3 I/O error, dev sd[a-z]+ io");
  // The text covers a comment line, an empty line, leading blanks, a tab, extra blanks before the
  // short name, a CRLF ending, and a last line without a newline.
  ASSERT_TRUE(confs.ok()) << confs.status();
  ASSERT_EQ(confs->klogconfs_size(), 3);
  EXPECT_EQ(confs->klogconfs(0).id(), 1);
  EXPECT_EQ(confs->klogconfs(0).name(), "EXT4-fs error");
  EXPECT_EQ(confs->klogconfs(0).shortname(), "ext4");
  EXPECT_EQ(confs->klogconfs(1).id(), 2);
  // The run of blanks before the short name and the trailing blanks are dropped; single blanks
  // inside the name stay.
  EXPECT_EQ(confs->klogconfs(1).name(), "Out of memory: Killed process");
  EXPECT_EQ(confs->klogconfs(1).shortname(), "oom");
  // Regular-expression characters in the name are kept as written.
  EXPECT_EQ(confs->klogconfs(2).name(), "I/O error, dev sd[a-z]+");
  // Empty text is valid and yields no keywords.
  EXPECT_TRUE(ParseKlogConfText("").ok());
  EXPECT_EQ(ParseKlogConfText("1 a b\nx name short\n").status().message(), "line 2: \"x\" is not a keyword id");
  // Two words are too few: a keyword needs an id, at least one name word and a short name.
  EXPECT_EQ(ParseKlogConfText("1 ext4\n").status().message(), "line 1: want \"<id> <name> <shortname>\"");
  EXPECT_FALSE(ParseKlogConfText("7\n").ok());
}

TEST(KlogConfTextTest, SinkAnswersWithTheKeywords) {
  SinkServer sink;
  ASSERT_TRUE(sink.Start().ok());
  auto stub = vexolt::HeartBeater::NewStub(
      ::grpc::CreateChannel(sink.address(), ::grpc::InsecureChannelCredentials()));
  vexolt::KernelLogConfRequest req;
  req.set_sessionid("sess-1");
  vexolt::KernelLogConfResponse resp;
  {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + seconds(10));
    ASSERT_TRUE(stub->KernelLogConf(&ctx, req, &resp).ok());
  }
  // Before SetKlogConfs the reply has no keywords, but it still echoes the request's session id.
  EXPECT_EQ(resp.klogconfs_size(), 0);
  EXPECT_EQ(resp.sessionid(), "sess-1");
  // Dereferences the parse result directly; the parser test above shows this text parses.
  sink.SetKlogConfs(*ParseKlogConfText("1 EXT4-fs error ext4\n"));
  {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + seconds(10));
    ASSERT_TRUE(stub->KernelLogConf(&ctx, req, &resp).ok());
  }
  ASSERT_EQ(resp.klogconfs_size(), 1);
  EXPECT_EQ(resp.klogconfs(0).shortname(), "ext4");
  EXPECT_EQ(resp.sessionid(), "sess-1");
  // Both KernelLogConf calls count as answered.
  EXPECT_TRUE(sink.WaitForKlogConfCalls(2, seconds(10)));
}

}  // namespace
}  // namespace vexolt::sink
