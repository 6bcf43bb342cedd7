/*
 * Tests ZkConn and the ZkConnTable against a test ZooKeeper server from ZkSuite. A separate
 * ZkClient creates, sets and deletes nodes, while the code under test reads them and watches for
 * changes. The tests cover reads and their error texts, one-shot child watches, Close dropping
 * watches, bad connect strings with their log lines, stoppable session waits, and replacing a
 * connection after a server restart.
 */
#include "utils/zookeeper/zk_conn.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "testing/zk_server.h"
#include "testing/zk_suite.h"
#include "testing/log_capture.h"
#include "utils/zookeeper/zk_table.h"

namespace vexolt::zookeeper {
namespace {

using namespace std::chrono_literals;

// The event of a watch, waiting at most 30 s.
std::optional<Event> WaitEvent(EventStream& events) {
  std::stop_source timeout;
  // The predicate is always false, so the timer wait ends only after 30 s, when it stops the event
  // wait, or when the jthread's destructor stops and joins it as WaitEvent returns.
  std::jthread timer([&timeout](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, st, std::chrono::seconds(30), [] { return false; })) timeout.request_stop();
  });
  return events.Wait(timeout.get_token());
}

class ZkConnTest : public testing::ZkSuite<ZkConnTest> {
 protected:
  void SetUp() override {
    // Each test starts with a running server and a helper client used to seed nodes.
    ASSERT_TRUE(server_->running());
    auto c = testing::ZkClient::Connect(server_->connect_string());
    ASSERT_TRUE(c.ok()) << c.status();
    client_ = *std::move(c);
  }

  std::unique_ptr<testing::ZkClient> client_;
};


TEST_F(ZkConnTest, ReadsChildrenAndDataAndReportsErrors) {
  ASSERT_TRUE(client_->Create("/read/svc/a", "alpha").ok());
  ASSERT_TRUE(client_->Create("/read/svc/b", "").ok());
  auto conn = initZkConn(server_->connect_string());
  ASSERT_TRUE(conn.ok()) << conn.status();
  EXPECT_TRUE((*conn)->HasSession());
  EXPECT_EQ((*conn)->cstr(), server_->connect_string());

  auto kids = (*conn)->ListChildren("/read/svc");
  ASSERT_TRUE(kids.ok()) << kids.status();
  EXPECT_EQ(std::set<std::string>(kids->begin(), kids->end()), (std::set<std::string>{"a", "b"}));
  auto data = (*conn)->GetNode("/read/svc/a");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, "alpha");
  EXPECT_EQ(*(*conn)->GetNode("/read/svc/b"), "");

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {{"", "Invalid Path"}, {"/read/missing", "zk: node does not exist"}, {"read/svc", "zk: invalid path"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    EXPECT_EQ(ErrorText((*conn)->ListChildren(tc.path).status()), tc.error);
    EXPECT_EQ(ErrorText((*conn)->GetNode(tc.path).status()), tc.error);
    EXPECT_EQ(ErrorText((*conn)->GetChildrenWatcher(tc.path).status()), tc.error);
  }

  (*conn)->Close();
  EXPECT_FALSE((*conn)->HasSession());
  // After Close the handle is null, so each request maps to "zk: connection closed".
  EXPECT_TRUE(IsErrConnectionClosed((*conn)->ListChildren("/read/svc").status()));
  EXPECT_TRUE(IsErrConnectionClosed((*conn)->GetNode("/read/svc/a").status()));
}

TEST_F(ZkConnTest, ChildWatchFiresOnceOnAddAndRemove) {
  ASSERT_TRUE(client_->CreatePath("/watch/svc").ok());
  auto conn = initZkConn(server_->connect_string());
  ASSERT_TRUE(conn.ok()) << conn.status();

  auto w = (*conn)->GetChildrenWatcher("/watch/svc");
  ASSERT_TRUE(w.ok()) << w.status();
  EXPECT_TRUE(w->children.empty());
  // No event exists until the children change.
  EXPECT_FALSE(w->events->TryGet().has_value());
  // A data change of the parent does not fire a child watch.
  ASSERT_TRUE(client_->Set("/watch/svc", "x").ok());
  ASSERT_TRUE(client_->Create("/watch/svc/a", "").ok());
  std::optional<Event> ev = WaitEvent(*w->events);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, EventType::kNodeChildrenChanged);
  EXPECT_EQ(ev->path, "/watch/svc");
  // "<nil>" is the empty error and the trailing space the empty server field.
  EXPECT_EQ(EventText(*ev), "{EventNodeChildrenChanged StateHasSession /watch/svc <nil> }");

  // The first watch has fired and is gone, so a new one is needed to see the delete.
  auto w2 = (*conn)->GetChildrenWatcher("/watch/svc");
  ASSERT_TRUE(w2.ok());
  EXPECT_EQ(w2->children, std::vector<std::string>{"a"});
  EXPECT_EQ(w2->stat.num_children, 1);
  ASSERT_TRUE(client_->Delete("/watch/svc/a").ok());
  ev = WaitEvent(*w2->events);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, EventType::kNodeChildrenChanged);
}

TEST_F(ZkConnTest, CloseDropsPendingWatches) {
  ASSERT_TRUE(client_->CreatePath("/close/svc").ok());
  auto conn = initZkConn(server_->connect_string());
  ASSERT_TRUE(conn.ok());
  auto w = (*conn)->GetChildrenWatcher("/close/svc");
  ASSERT_TRUE(w.ok());
  (*conn)->Close();
  // TryGet is enough because Close pushes the event before returning.
  std::optional<Event> ev = w->events->TryGet();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, EventType::kNotWatching);
  EXPECT_EQ(ev->state, State::kDisconnected);
  EXPECT_EQ(EventText(*ev), "{EventNotWatching StateDisconnected /close/svc zk: zookeeper is closing }");
  (*conn)->Close();  // idempotent
}

TEST_F(ZkConnTest, InvalidConnectStrings) {
  vexolt::testing::LogCapture logs;
  auto empty = initZkConn("");
  EXPECT_TRUE(IsErrInvalidServers(empty.status()));
  EXPECT_EQ(ErrorText(empty.status()), "invalid connect string");
  // The empty entries from ",," show up as the extra spaces in the logged list below.
  auto refused = initZkConn("no-such-host.invalid:1,,");
  EXPECT_TRUE(IsErrInvalidServers(refused.status())) << refused.status();
  std::string text = logs.Text();
  EXPECT_NE(text.find("[ERROR]Connect zk server failed:invalid connect string\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[ERROR]Connect zk servers [no-such-host.invalid:1  ] failed:invalid connect string\n"),
            std::string::npos)
      << text;
}

TEST_F(ZkConnTest, WaitForSessionIsStoppable) {
  // Nothing listens on this port: the connect waits until stopped.
  const std::string dead = "127.0.0.1:" + std::to_string(testing::FreePort());
  std::stop_source stop;
  auto fut = std::async(std::launch::async, [&] { return initZkConn(dead, stop.get_token()); });
  // Still pending after 300 ms, since the session wait has no time limit.
  EXPECT_EQ(fut.wait_for(300ms), std::future_status::timeout);
  stop.request_stop();
  EXPECT_TRUE(IsStopped(fut.get().status()));

  common::FakeClock clock;
  ZkConnTable table(clock);
  std::stop_source stop2;
  auto fut2 = std::async(std::launch::async, [&] { return table.reConnect(dead, stop2.get_token()); });
  // Proceeds once something is sleeping on the fake clock, then advances it by one reconnect
  // interval before stopping.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(ZkConnTable::kReconnectInterval);
  stop2.request_stop();
  EXPECT_TRUE(IsStopped(fut2.get().status()));
}

// The table hands out one connection per connect string and replaces it once its session
// is gone, which drops the watches of the old one.
TEST_F(ZkConnTest, TableReplacesConnectionAfterServerRestart) {
  ASSERT_TRUE(client_->CreatePath("/table/svc").ok());
  ZkConnTable table(common::SystemClock());
  auto a = table.GetZkInstance(server_->connect_string());
  ASSERT_TRUE(a.ok()) << a.status();
  auto b = table.GetZkInstance(server_->connect_string());
  ASSERT_TRUE(b.ok());
  // The same connect string yields the same connection object.
  EXPECT_EQ(a->get(), b->get());
  auto w = (*a)->GetChildrenWatcher("/table/svc");
  ASSERT_TRUE(w.ok());

  server_->Stop();
  // Give the client time to notice; the has-session check then fails.
  for (int i = 0; i < 200 && (*a)->HasSession(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE((*a)->HasSession());

  std::stop_source give_up;  // bounds the waits below
  auto fut = std::async(std::launch::async,
                        [&] { return table.GetZkInstance(server_->connect_string(), give_up.get_token()); });
  // The old connection is closed at once, so its watch reports that it stopped watching.
  struct GiveUp {
    // Any ASSERT failure below returns early; the guard then stops the pending GetZkInstance so
    // the test cannot hang.
    std::stop_source& s;
    ~GiveUp() { s.request_stop(); }  // before fut's destructor waits for the call
  } guard{give_up};
  std::optional<Event> ev = WaitEvent(*w->events);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, EventType::kNotWatching);
  // With the server down, the new connection cannot get a session yet.
  EXPECT_EQ(fut.wait_for(200ms), std::future_status::timeout);  // waits for a session
  ASSERT_TRUE(server_->Start().ok());
  // The 60 s bound keeps a failed restart from hanging fut.get(); after a stop, fut.get() returns
  // a failed status.
  if (fut.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "no session 60 s after the restart";
    give_up.request_stop();
  }
  auto c = fut.get();
  ASSERT_TRUE(c.ok()) << c.status();
  // A replacement, not the closed connection, is returned.
  EXPECT_NE(c->get(), a->get());
  EXPECT_TRUE((*c)->HasSession());
  EXPECT_TRUE((*c)->ListChildren("/table/svc").ok());
}

}  // namespace
}  // namespace vexolt::zookeeper
