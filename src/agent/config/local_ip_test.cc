/*
 * Tests address detection against fixture sshd_config trees and a loopback listener that stands in
 * for ZooKeeper. A FakeClock lets the 6-second pauses and the 600-second re-detection delay pass
 * without real waiting. Console lines are captured from stderr to check the exact progress and
 * failure messages, and a death test checks that InitLocalIp ends the process with status 1.
 */
#include "agent/config/local_ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vexolt::config {
namespace {

using namespace std::chrono_literals;
using vexolt::testing::SourcePath;
using vexolt::testing::TempDir;

// A TCP listener on 127.0.0.1 standing in for a ZooKeeper server; the kernel completes
// the handshake, which is all detection needs.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 from the zero-fill, so the kernel picks a free port. getsockname then
    // reads that port back.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // The kernel completes handshakes into the backlog of 16 without accept being called, so
    // connects succeed.
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  std::string Entry() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A host tree without sshd_config, so detection goes on to the ZooKeeper entries.
common::HostPaths NoSsh(const TempDir& dir) { return common::HostPaths::Rooted(dir.path()); }

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The next search starts at pos+1, so overlapping matches count: "aaa" holds "aa" twice.
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

TEST(IpConfiguredTest, DottedQuadAnywhere) {
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"10.1.2.3", true}, {"host-10.1.2.3", true}, {"999.1.2.3x", true}, {"", false},
      {"myhost", false},  {"10.1.2", false},       {"10.1.2.", false},   {"1234.5.6", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IpConfigured(c.ip), c.want) << c.ip;
}

TEST(CheckAddrTest, PrivateIPv4Only) {
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"10.0.0.1", true},      {"172.16.0.1", true},   {"172.31.255.254", true}, {"192.168.1.5", true},
      {"172.15.0.1", false},   {"172.32.0.1", false},  {"192.169.0.1", false},   {"8.8.8.8", false},
      {"127.0.0.1", false},    {"169.254.1.1", false}, {"0.0.0.0", false},       {"::", false},
      {"", false},             {"fd00::1", false},     {"10.0.0.1:22", false},   {"010.0.0.1", false},
      {"10.0.0.1 ", false},    {"myhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(checkAddr(c.addr), c.want) << c.addr;
}

TEST(GetSSHAddrTest, Fixtures) {
  struct Case {
    const char* fixture;
    const char* want;  // "" for no result
  } cases[] = {
      {"listen_private", "192.168.1.5"},
      {"unspecified", ""},
      {"public", ""},
      {"commented", ""},
      {"two_spaces", ""},
      {"with_port", ""},
      {"first_valid_wins", "172.20.0.9"},
      {"absent", ""},  // no such tree: the read error is logged and detection goes on
  };
  for (const auto& c : cases) {
    // Each fixture directory is its own root. "absent" does not exist, so the open fails and the
    // result is empty.
    auto paths = common::HostPaths::Rooted(SourcePath(std::string("tests/fixtures/sshd/") + c.fixture));
    EXPECT_EQ(getSSHAddr(paths).value_or(""), c.want) << c.fixture;
  }
}

TEST(DetectLocalIpTest, SshAddressWinsWithoutDialing) {
  common::FakeClock clock;
  auto paths = common::HostPaths::Rooted(SourcePath("tests/fixtures/sshd/listen_private"));
  auto ip = DetectLocalIp(paths, "127.0.0.1:1", true, clock, {});
  ASSERT_TRUE(ip.ok()) << ip.status();
  EXPECT_EQ(*ip, "192.168.1.5");
}

TEST(DetectLocalIpTest, LocalAddressOfZooKeeperConnection) {
  TempDir dir;
  Listener zk;
  common::FakeClock clock;
  ::testing::internal::CaptureStderr();
  auto ip = DetectLocalIp(NoSsh(dir), zk.Entry(), true, clock, {});
  const std::string console = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ip.ok()) << ip.status();
  // The local end of a loopback connection is 127.0.0.1.
  EXPECT_EQ(*ip, "127.0.0.1");
  EXPECT_NE(console.find("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1\n"), std::string::npos)
      << console;
}

TEST(DetectLocalIpTest, UnreachableEntrySpendsTenAttemptsThenNextEntry) {
  TempDir dir;
  Listener zk;
  const std::string closed = "127.0.0.1:" + std::to_string(vexolt::testing::FreePort());
  common::FakeClock clock;
  // With auto-advance, each pause moves the fake clock on by its own length, so the elapsed clock
  // time counts the pauses.
  clock.SetAutoAdvance(true);
  const auto start = clock.Monotonic();
  ::testing::internal::CaptureStderr();
  // Three entries: a port with no listener (refused), the listener (succeeds), and one that is
  // never reached.
  auto ip = DetectLocalIp(NoSsh(dir), closed + "," + zk.Entry() + ",127.0.0.2:1", true, clock, {});
  const std::string console = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ip.ok()) << ip.status();
  EXPECT_EQ(*ip, "127.0.0.1");
  // Loopback connects do not move the fake clock. Only the ten pauses do, including the one after
  // the last attempt.
  EXPECT_EQ(clock.Monotonic() - start, 60s);  // ten 6-second pauses
  const std::string failed = "[ERROR][config][InitLocalIp] get local addr failed dial tcp " + closed +
                             ": connect: connection refused dial count: ";
  EXPECT_EQ(Count(console, failed), 10u) << console;
  // The attempt numbers run from 0 through 9.
  EXPECT_NE(console.find(failed + "0\n"), std::string::npos);
  EXPECT_NE(console.find(failed + "9\n"), std::string::npos);
  EXPECT_NE(console.find("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk=" + closed + "\n"),
            std::string::npos);
}

TEST(DetectLocalIpTest, AllEntriesFail) {
  TempDir dir;
  const std::string closed = "127.0.0.1:" + std::to_string(vexolt::testing::FreePort());
  common::FakeClock clock;
  clock.SetAutoAdvance(true);
  ::testing::internal::CaptureStderr();
  auto ip = DetectLocalIp(NoSsh(dir), closed + ",127.0.0.1", true, clock, {});
  const std::string console = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(ip.ok());
  EXPECT_EQ(ip.status().message(), "[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
  EXPECT_NE(console.find("get local addr failed dial tcp: address 127.0.0.1: missing port in address dial count: 9"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("get local addr failed after 60s,zk=127.0.0.1\n"), std::string::npos);
}

TEST(InitLocalIpTest, StoresAddressAndEndsProcessOnFailure) {
  TempDir dir;
  Listener zk;
  common::FakeClock clock;
  GlobalConfig initial;
  initial.Zk = zk.Entry();
  ConfigStore store(initial);
  InitLocalIp(store, NoSsh(dir), false, clock);
  EXPECT_EQ(store.Get()->Ip, "127.0.0.1");

  // The "threadsafe" style runs the death test in a fresh execution of the test binary, which
  // copes with threads already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  clock.SetAutoAdvance(true);
  // A Zk without a port makes every attempt fail, so InitLocalIp reaches ExitProcess(1).
  store.Update([](GlobalConfig& c) { c.Zk = "127.0.0.1"; });
  EXPECT_EXIT(InitLocalIp(store, NoSsh(dir), true, clock), ::testing::ExitedWithCode(1),
              "get local addr failed from all zk in ZkList");
}

TEST(IpRedetectorTest, RunsOnceAfterTenMinutes) {
  TempDir dir;
  Listener zk;
  common::FakeClock clock;
  GlobalConfig initial;
  initial.Zk = zk.Entry();
  ConfigStore store(initial);
  IpRedetector redetector(store, NoSsh(dir), clock);
  redetector.Start();
  // Waiting until the task sleeps in its first delay ensures the Advance below is not applied
  // before that sleep starts.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // At 599 s the run is not yet due, so Ip stays empty.
  clock.Advance(IpRedetector::kRedetectDelay - 1s);
  EXPECT_EQ(store.Get()->Ip, "");
  clock.Advance(1s);
  // Detection runs on the task thread with a real connect, so this polls for up to about 10 s of
  // real time.
  for (int i = 0; i < 1000 && store.Get()->Ip.empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(store.Get()->Ip, "127.0.0.1");
  redetector.Stop();
}

TEST(IpRedetectorTest, StopEndsWaitingAndRetries) {
  TempDir dir;
  common::FakeClock clock;
  GlobalConfig initial;
  initial.Zk = "127.0.0.1:" + std::to_string(vexolt::testing::FreePort());
  ConfigStore store(initial);
  {
    IpRedetector waiting(store, NoSsh(dir), clock);
    waiting.Start();
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }  // destructor stops during the 600-second wait
  IpRedetector retrying(store, NoSsh(dir), clock);
  retrying.Start();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(IpRedetector::kRedetectDelay);
  // The one sleeper now is the 6 s pause after a refused dial, since nothing listens on the
  // FreePort port.
  ASSERT_TRUE(clock.WaitForSleepers(1));  // in the 6-second pause after a refused attempt
  ::testing::internal::CaptureStderr();
  retrying.Stop();  // must not end the process
  ::testing::internal::GetCapturedStderr();
  // Stopping before any success leaves Ip unset.
  EXPECT_EQ(store.Get()->Ip, "");
}

}  // namespace
}  // namespace vexolt::config
