/*
 * Exercises the connection pool GrpcCache and the hash-ring chooser against loopback sink servers,
 * a fake clock and an in-memory name container, all supplied by Env. Tests borrow connections with
 * GetOneConn or GetOneHbsConn and hand them back with Close or RestoreConn. They then check the
 * per-address idle counts from GetConnNums, which channel object is handed out next, and what the
 * agent's log recorded. Ping proves that a borrowed channel reaches a server through the sink's
 * heartbeat count, and WaitTransientFailure drives a channel into failure after its server stops.
 * The ring tests compare ChooseOnRing with ExpectedOnRing, an independent rebuild of the ring.
 */
#include "agent/grpc/grpc_cache.h"

#include <zlib.h>

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include "agent/grpc/grpc_test_env.h"
#include "sink/sink_server.h"
#include "transfer.grpc.pb.h"

namespace vexolt::grpc {
namespace {

using testenv::CountOf;
using testenv::Env;
using testenv::SetInstances;

// Each test starts its own sink servers, so their heartbeat counts belong to that test alone. A
// failed start is only a non-fatal expectation, and the caller still gets the server object.
std::unique_ptr<sink::SinkServer> StartSink() {
  auto s = std::make_unique<sink::SinkServer>();
  EXPECT_TRUE(s->Start().ok());
  return s;
}

// One heartbeat call on the borrowed connection; true when it reached a server.
bool Ping(const std::shared_ptr<::grpc::Channel>& ch) {
  ::grpc::ClientContext ctx;
  // The 5-second deadline bounds the call, so an unreachable server makes Ping return false
  // instead of hanging the test.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  ::vexolt::HeartbeatAliveRequest req;
  ::vexolt::HeartbeatAliveResponse resp;
  return ::vexolt::HeartBeater::NewStub(ch)->HeartbeatAlive(&ctx, req, &resp).ok();
}

// Drives the channel until it reports transient failure (bounded).
bool WaitTransientFailure(::grpc::Channel& ch) {
  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // GetState(true) asks an idle channel to start connecting; without it an idle channel would
    // never leave idle and could not reach transient failure.
    auto s = ch.GetState(true);
    if (s == GRPC_CHANNEL_TRANSIENT_FAILURE) return true;
    // WaitForStateChange returns false once the deadline passes with no change, so the loop gives
    // up after about 10 seconds.
    if (!ch.WaitForStateChange(s, deadline)) return false;
  }
}

// GetConnNums counts idle connections per address. A's count is 0 while both connections are
// borrowed and 2 after both are closed.
TEST(GrpcCacheTest, IdleConnectionOfAnyAddressServesAndIsReusedFifo) {
  Env env;
  auto a = StartSink();
  auto b = StartSink();
  auto first = env.pool.GetOneConn(a->address());
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->isNewCreated);
  EXPECT_EQ(first->existedAddr, "");
  EXPECT_EQ(first->conn.addr, a->address());
  auto second = env.pool.GetOneConn(a->address());  // the first is still borrowed
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->isNewCreated);
  ::grpc::Channel* c1 = first->conn.C.get();
  ::grpc::Channel* c2 = second->conn.C.get();
  // A second borrow of the same address while the first is held dials a new channel rather than
  // sharing one.
  EXPECT_NE(c1, c2);
  EXPECT_EQ(env.pool.GetConnNums(), (std::map<std::string, int64_t>{{a->address(), 0}}));
  // Close on a borrowed connection hands it back to the pool and leaves the handle's channel null.
  first->conn.Close();
  EXPECT_EQ(first->conn.C, nullptr);
  second->conn.Close();
  EXPECT_EQ(env.pool.GetConnNums(), (std::map<std::string, int64_t>{{a->address(), 2}}));

  // Only A has idle connections: asking for B hands out A's oldest one and dials nothing.
  auto reused = env.pool.GetOneConn(b->address());
  ASSERT_TRUE(reused.ok());
  EXPECT_FALSE(reused->isNewCreated);
  EXPECT_EQ(reused->existedAddr, a->address());
  EXPECT_EQ(reused->conn.addr, a->address());
  // c1 comes out first because it was handed back first, so the idle list is first in, first out.
  EXPECT_EQ(reused->conn.C.get(), c1);
  EXPECT_TRUE(Ping(reused->conn.C));
  // The heartbeat reaches A although B was asked for: a reused connection keeps its own address.
  EXPECT_EQ(a->HeartbeatCalls(), 1);
  EXPECT_EQ(b->HeartbeatCalls(), 0);
  EXPECT_EQ(env.pool.GetConnNums(), (std::map<std::string, int64_t>{{a->address(), 1}}));
  reused->conn.Close();
  // Back at the end of the list: the next borrower gets c2.
  auto next = env.pool.GetOneConn(a->address());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->conn.C.get(), c2);
}

TEST(GrpcCacheTest, DeadIdleConnectionIsClosedAndReplacedByNewDial) {
  Env env;
  auto dead = StartSink();
  const std::string deadAddr = dead->address();
  auto live = StartSink();
  std::shared_ptr<::grpc::Channel> deadCh;
  {
    auto got = env.pool.GetOneConn(deadAddr);
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(Ping(got->conn.C));
    deadCh = got->conn.C;
    got->conn.Close();  // usable: pooled
  }
  // The channel was pooled while its server was up, so the pool now holds an idle connection that
  // can no longer reach anything.
  dead->Stop();
  // Waiting for transient failure makes the connection's state already bad when the pool next
  // checks it.
  ASSERT_TRUE(WaitTransientFailure(*deadCh));
  std::weak_ptr<::grpc::Channel> weak = deadCh;
  // Once the test drops its own reference, the weak pointer expires only if the pool also let go,
  // and the check below relies on that.
  deadCh.reset();

  auto got = env.pool.GetOneConn(live->address());
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->isNewCreated);
  EXPECT_EQ(got->existedAddr, "");
  EXPECT_EQ(got->conn.addr, live->address());
  EXPECT_TRUE(weak.expired()) << "the dead connection was not closed";
  EXPECT_TRUE(Ping(got->conn.C));
  // The dead address keeps an entry with zero idle connections rather than losing it.
  EXPECT_EQ(env.pool.GetConnNums(),
            (std::map<std::string, int64_t>{{deadAddr, 0}, {live->address(), 0}}));
  const std::string logs = env.Logs();
  EXPECT_EQ(CountOf(logs, fmt::format("[grpc][GetOneConn] grpcConn from pool is not available, addr:{}\n",
                                      deadAddr)),
            1u)
      << logs;
}

TEST(GrpcCacheTest, UnusableOrClearedConnectionIsClosedOnHandBack) {
  Env env;
  auto s = StartSink();
  // Handed back after ClearConn removed its address: closed, not pooled.
  auto got = env.pool.GetOneConn(s->address());
  ASSERT_TRUE(got.ok());
  std::weak_ptr<::grpc::Channel> weak = got->conn.C;
  env.pool.ClearConn({s->address(), "127.0.0.1:1"});
  EXPECT_TRUE(env.pool.GetConnNums().empty());
  // With no entry left for its address, the handed-back connection is released instead of pooled.
  got->conn.Close();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(env.pool.GetConnNums().empty());

  // Handed back in transient failure: closed, not pooled.
  s->Stop();
  // The borrow still succeeds with the server stopped, because a fresh channel is handed out
  // before it has failed.
  auto again = env.pool.GetOneConn(s->address());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->isNewCreated);
  ASSERT_TRUE(WaitTransientFailure(*again->conn.C));
  std::weak_ptr<::grpc::Channel> weak2 = again->conn.C;
  again->conn.Close();
  EXPECT_TRUE(weak2.expired());
  // This GetOneConn recreated the address's entry, which stays at zero idle connections after the
  // failed channel is closed.
  EXPECT_EQ(env.pool.GetConnNums(), (std::map<std::string, int64_t>{{s->address(), 0}}));
}

TEST(GrpcCacheTest, ConnNumsAndInfo) {
  Env env;
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // The fake wall clock fixes the hand-back times that GetConnInfo reports.
  env.clock.SetWall(t0);
  auto a = env.pool.GetOneConn("127.0.0.1:1");  // never connected: idle is usable
  auto b = env.pool.GetOneConn("127.0.0.1:1");
  ASSERT_TRUE(a.ok() && b.ok());
  // a is handed back at t0+5 and b at t0+66, so the idle list holds the times 1700000005 and
  // 1700000066 in that order.
  env.clock.Advance(std::chrono::seconds(5));
  a->conn.Close();
  env.clock.Advance(std::chrono::seconds(61));
  b->conn.Close();
  // mallocGrpcCache creates an empty list for a new address.
  env.pool.mallocGrpcCache("127.0.0.1:2");
  env.pool.mallocGrpcCache("127.0.0.1:1");  // keeps the existing list
  EXPECT_EQ(env.pool.GetConnNums(),
            (std::map<std::string, int64_t>{{"127.0.0.1:1", 2}, {"127.0.0.1:2", 0}}));

  // Formats a Unix time as local "YYYY-MM-DD HH:MM:SS", so the expectation holds in any time zone
  // the test runs in.
  auto local = [](int64_t unix) {
    std::time_t t = unix;
    std::tm tm{};
    localtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
  };
  const auto info = env.pool.GetConnInfo();
  // GetConnInfo leaves out addresses with no idle connections, so ":2" is missing even though it
  // has an entry.
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info.at("127.0.0.1:1"), (std::vector<std::string>{local(1700000005), local(1700000066)}));
}

// The ring computed independently: sorted (hash, address) points, a later address wins a
// collision, the first point above the key's hash or else the first point.
std::string ExpectedOnRing(const std::vector<std::string>& addrsInOrder, const std::string& key) {
  // CRC-32 with an initial value of 0 over the string's bytes.
  auto crc = [](const std::string& s) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
  };
  std::vector<std::pair<uint32_t, std::string>> points;
  for (const auto& a : addrsInOrder) {
    // Each address gets 20 points, hashed over the decimal index followed by the address, from
    // "0127.0.0.1:7001" to "19127.0.0.1:7001".
    for (int i = 0; i < 20; ++i) {
      uint32_t h = crc(std::to_string(i) + a);
      // Dropping any earlier point with the same hash lets the later address win a collision.
      std::erase_if(points, [&](const auto& p) { return p.first == h; });
      points.emplace_back(h, a);
    }
  }
  std::sort(points.begin(), points.end());
  uint32_t k = crc(key);
  for (const auto& p : points) {
    // The comparison is strict, so a key hashing exactly onto a point goes to the next point.
    if (p.first > k) return p.second;
  }
  // A key above every point wraps around to the lowest point.
  return points.front().second;
}

TEST(HashRingTest, ChoiceMatchesRingAndNewAddressTakesOnlyItsSegments) {
  const std::vector<std::string> three = {"127.0.0.1:7001", "127.0.0.1:7002", "127.0.0.1:7003"};
  std::vector<std::string> four = three;
  four.push_back("127.0.0.1:7000");  // sorts first in the listing
  std::set<std::string> s3(three.begin(), three.end()), s4(four.begin(), four.end());
  // order4 is the set's sorted order, so the expected ring is built in the order in which the
  // std::set lists the addresses.
  const std::vector<std::string> order4(s4.begin(), s4.end());
  int moved = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string ip = fmt::format("127.0.{}.{}", i / 250, i % 250);
    const std::string before = ChooseOnRing(s3, ip);
    EXPECT_EQ(before, ExpectedOnRing(three, ip)) << ip;
    EXPECT_EQ(ChooseOnRing(s3, ip), before);  // stable
    const std::string after = ChooseOnRing(s4, ip);
    EXPECT_EQ(after, ExpectedOnRing(order4, ip)) << ip;
    // Adding an address may only pull keys onto itself. A key that moves between two of the old
    // three fails the test.
    if (after != before) {
      EXPECT_EQ(after, "127.0.0.1:7000") << ip << " moved between old instances";
      ++moved;
    }
  }
  // The new address takes some keys but not all 400.
  EXPECT_GT(moved, 0);
  EXPECT_LT(moved, 400);
  EXPECT_EQ(ChooseOnRing({"127.0.0.1:9"}, "anything"), "127.0.0.1:9");
  EXPECT_EQ(ChooseOnRing({}, "x"), "");
}

TEST(HashRingTest, GetOneHbsConnDialsTheChosenInstance) {
  Env env;
  auto x = StartSink();
  auto y = StartSink();
  auto failed = env.pool.GetOneHbsConn();
  // An unknown name fails with the name service's message, and the result carries an empty address
  // and a null channel.
  EXPECT_EQ(failed.status.message(), "shortname to zk node empty");
  EXPECT_EQ(failed.addr, "");
  EXPECT_EQ(failed.conn.C, nullptr);

  SetInstances(env.names, "heartbeatns", {x->address(), y->address()});
  std::set<std::string> listed = {x->address(), y->address()};
  // The ring key is the agent's configured Ip, so the expected instance is computed from kAgentIp.
  const std::string expected = ExpectedOnRing({listed.begin(), listed.end()}, testenv::kAgentIp);
  auto got = env.pool.GetOneHbsConn();
  ASSERT_TRUE(got.status.ok());
  EXPECT_TRUE(got.isNewCreated);
  EXPECT_EQ(got.addr, expected);
  EXPECT_EQ(got.conn.addr, expected);
  ASSERT_TRUE(Ping(got.conn.C));
  EXPECT_EQ((expected == x->address() ? x : y)->HeartbeatCalls(), 1);
  got.conn.Close();
  // After the hand-back, the next call reuses the idle connection of the same chosen instance.
  auto again = env.pool.GetOneHbsConn();
  ASSERT_TRUE(again.status.ok());
  EXPECT_FALSE(again.isNewCreated);
  EXPECT_EQ(again.addr, expected);

  SetInstances(env.names, "heartbeatns", {});
  auto empty = env.pool.GetOneHbsConn();
  // An empty instance list fails with a different message than an unknown name.
  EXPECT_EQ(empty.status.message(), "shortname length to zk node empty");
  const std::string logs = env.Logs();
  // The unknown-name failure is logged exactly once with this prefix.
  EXPECT_EQ(CountOf(logs, "[grpc][GetOneHbsConn] get service addr failed, error:shortname to zk node empty\n"), 1u);
}

TEST(GrpcCacheTest, GetAllServiceAddr) {
  Env env;
  auto unknown = GetAllServiceAddr(env.names, "transferns");
  EXPECT_EQ(unknown.status().message(), "shortname to zk node empty");
  SetInstances(env.names, "transferns", {"127.0.0.1:8433", "127.0.0.2:80", "127.0.0.1:8433"});
  auto all = GetAllServiceAddr(env.names, "transferns");
  ASSERT_TRUE(all.ok());
  // The duplicate address appears only once, because the result is a set.
  EXPECT_EQ(*all, (std::set<std::string>{"127.0.0.1:8433", "127.0.0.2:80"}));
}

TEST(GrpcCacheTest, ExpiryTaskClearsUnlistedAddressesEvery1800s) {
  Env env;
  const std::string kept = "127.0.0.1:1", gone = "127.0.0.1:2", gone2 = "127.0.0.1:3";
  env.pool.mallocGrpcCache(kept);

  // A failed listing changes nothing.
  env.pool.ClearExpireConnsOnceForTest("transferns");
  EXPECT_EQ(env.pool.GetConnNums().size(), 1u);
  // Nothing unlisted: nothing logged, nothing closed.
  SetInstances(env.names, "transferns", {kept});
  // Starts the background clearing task; with the only entry listed, nothing is removed.
  env.pool.StartClearExpireConns("transferns");
  EXPECT_EQ(env.pool.GetConnNums().size(), 1u);

  // Addresses that the name service never listed (dialled directly) go at the next tick.
  env.pool.mallocGrpcCache(gone);
  env.pool.mallocGrpcCache(gone2);
  auto borrowed = env.pool.GetOneConn(gone);  // kept's list is empty: dials gone
  ASSERT_TRUE(borrowed.ok());
  borrowed->conn.Close();
  // Waits until the task sleeps on the fake clock, so that the Advance calls below reach it.
  ASSERT_TRUE(env.clock.WaitForSleepers(1));
  // At 1799 seconds all three entries remain; the 1800th second wakes the task.
  env.clock.Advance(std::chrono::seconds(1799));
  EXPECT_EQ(env.pool.GetConnNums().size(), 3u);
  env.clock.Advance(std::chrono::seconds(1));
  // Removal runs on the task's thread, so this polls for up to 500 × 10 ms.
  for (int i = 0; i < 500 && env.pool.GetConnNums().size() != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(env.pool.GetConnNums(), (std::map<std::string, int64_t>{{kept, 0}}));
  // Stops the background task before the log is read.
  env.pool.Stop();
  const std::string logs = env.Logs();
  EXPECT_EQ(CountOf(logs, "[ClearExpireConns] get all transfer addrs failed: shortname to zk node empty\n"), 1u);
  // Both unlisted addresses are reported together on one line.
  EXPECT_EQ(CountOf(logs, "[grpc][ClearExpireConns] expire transfer nodes:"), 1u) << logs;
  EXPECT_EQ(CountOf(logs, fmt::format("[grpc][ClearExpireConns] expire transfer nodes: [{} {}]\n", gone, gone2)),
            1u);
}

// The walk over the addresses starts at a random one, so idle connections of every address
// are used, not only those of the lowest address.
TEST(GrpcCacheTest, BorrowsSpreadOverEveryAddressWithIdleConnections) {
  Env env;
  const std::vector<std::string> addrs = {"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3"};
  for (const auto& a : addrs) {
    env.pool.mallocGrpcCache(a);
    auto ch = DialChannel(a);
    ASSERT_TRUE(ch.ok());
    // Puts one idle connection on each address without any server behind it.
    env.pool.RestoreConn(GrpcConn(*ch, a, 0, &env.pool), a);
  }
  std::map<std::string, int> used;
  for (int i = 0; i < 600; ++i) {
    // The request always names addrs[0], yet the address whose idle connection comes back varies.
    auto c = env.pool.GetOneConn(addrs[0]);
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE(c->isNewCreated);
    ++used[c->existedAddr];
    // Returning each connection to its own address keeps one idle connection per address, so every
    // borrow is a reuse.
    env.pool.RestoreConn(std::move(c->conn), c->existedAddr);
  }
  for (const auto& a : addrs) {
    // 200 expected each; 100 is about ten standard deviations away.
    EXPECT_GT(used[a], 100) << a;
  }
}

// The transfer pool follows the name service: an instance that leaves loses its connections
// at once (one borrowed then is closed when it comes back), and a new one gets a connection
// of its own and with it a share of the borrows.
TEST(GrpcCacheTest, PoolFollowsNameServiceChanges) {
  Env env;
  auto a = StartSink();
  auto b = StartSink();
  auto c = StartSink();
  SetInstances(env.names, "transferns", {a->address(), b->address()});
  // With dialNew set, the start dials one connection for each listed instance, as the counts below
  // show.
  env.pool.StartClearExpireConns("transferns", /*dialNew=*/true);
  EXPECT_EQ(env.pool.GetConnNums(),
            (std::map<std::string, int64_t>{{a->address(), 1}, {b->address(), 1}}));

  // Borrow a's connection, then a leaves and c arrives.
  std::optional<GrpcConn> held;
  // A borrow for a may hand out b's idle connection, so this retries up to 100 times to hold a's
  // connection.
  for (int i = 0; i < 100 && !held; ++i) {
    auto got = env.pool.GetOneConn(a->address());
    ASSERT_TRUE(got.ok());
    if (got->conn.addr == a->address()) {
      held = std::move(got->conn);
    } else {
      got->conn.Close();
    }
  }
  ASSERT_TRUE(held.has_value());
  // The pool follows the listing at once, with no clock advance: a's entry goes and c gets a
  // connection of its own.
  SetInstances(env.names, "transferns", {b->address(), c->address()});
  EXPECT_EQ(env.pool.GetConnNums(),
            (std::map<std::string, int64_t>{{b->address(), 1}, {c->address(), 1}}));
  held->Close();  // its list is gone: closed, not pooled
  EXPECT_EQ(env.pool.GetConnNums().count(a->address()), 0u);

  std::map<std::string, int> used;
  for (int i = 0; i < 200; ++i) {
    auto got = env.pool.GetOneConn(b->address());
    ASSERT_TRUE(got.ok());
    ++used[got->conn.addr];
    EXPECT_TRUE(Ping(got->conn.C));
    got->conn.Close();
  }
  EXPECT_EQ(used.count(a->address()), 0u);
  // Out of 200 borrows, each remaining instance must get more than 40.
  EXPECT_GT(used[c->address()], 40);
  EXPECT_GT(used[b->address()], 40);
  EXPECT_EQ(a->HeartbeatCalls(), 0);
  // Every one of the 200 pings reaches b or c.
  EXPECT_EQ(b->HeartbeatCalls() + c->HeartbeatCalls(), 200);

  // A fixed transfer.addr makes the listing irrelevant to the transfer pool.
  env.cfg.Update([&](config::GlobalConfig& g) { g.Transfer.Addr = b->address(); });
  SetInstances(env.names, "transferns", {a->address()});
  EXPECT_EQ(env.pool.GetConnNums().count(b->address()), 1u);
  env.pool.Stop();
}

}  // namespace
}  // namespace vexolt::grpc
