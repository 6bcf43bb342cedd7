/*
 * Tests ValidZkPath, the serialized NameNodeContent, and ZkRegistrar against a real standalone
 * ZooKeeper server. ZkServer spawns that server as a Java process on a free loopback port and
 * kills it when it is destroyed. Client is a separate ZooKeeper session for inspecting nodes;
 * given a session id and password, it instead joins an existing session, which lets a test end the
 * registrar's session. The fixture skips when no server jar is installed and starts the server in
 * SetUp.
 */
#include "sink/zk_register.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "namenode.pb.h"
#include "testing/temp_dir.h"

// posix_spawnp is passed this environment, so the Java child inherits the test's environment.
extern char** environ;

namespace vexolt::sink {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool CanConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A standalone ZooKeeper server on 127.0.0.1 for the duration of a test.
class ZkServer {
 public:
  bool Start() {
    port_ = testing::FreePort();
    // clientPortAddress binds the server to loopback only, and the data directory sits inside the
    // temporary directory.
    testing::WriteFile(dir_.Sub("zoo.cfg"),
                       "tickTime=500\ndataDir=" + dir_.Sub("data") + "\nclientPort=" + std::to_string(port_) +
                           "\nclientPortAddress=127.0.0.1\nadmin.enableServer=false\n");
    const std::string log = dir_.Sub("zk.log");
    const std::string cfg = dir_.Sub("zoo.cfg");
    std::vector<std::string> args = {"java", "-cp", "/etc/zookeeper/conf:/usr/share/java/zookeeper.jar",
                                     "-Dzookeeper.log.dir=" + dir_.path(),
                                     "org.apache.zookeeper.server.quorum.QuorumPeerMain", cfg};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout goes to zk.log, and stderr is duplicated onto it.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc = posix_spawnp(&pid_, "java", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    // Polls for at most 300 × 50 ms = 15 s before giving up.
    for (int i = 0; i < 300; ++i) {
      if (CanConnect(port_)) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }
  ~ZkServer() {
    if (pid_ > 0) {
      // SIGKILL stops the server at once, and waitpid then reaps the child.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string servers() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  testing::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A plain client for looking at what the registrar did.
class Client {
 public:
  explicit Client(const std::string& servers, const clientid_t* session = nullptr) {
    // A non-null session resumes that session (id and password) instead of opening a new one.
    zh_ = zookeeper_init(servers.c_str(), &Client::Watch, 4000, session, this, 0);
    // Waits at most 200 × 50 ms = 10 s for Watch to report the connected state.
    for (int i = 0; zh_ != nullptr && i < 200 && state_.load() != ZOO_CONNECTED_STATE; ++i) {
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  ~Client() {
    if (zh_ != nullptr) zookeeper_close(zh_);
  }
  bool connected() const { return state_.load() == ZOO_CONNECTED_STATE; }
  zhandle_t* zh() { return zh_; }

  // Node data, or nullopt when the node is absent.
  std::optional<std::string> Get(const std::string& path, Stat* stat) {
    char buf[512];
    int len = sizeof buf;
    if (zoo_get(zh_, path.c_str(), 0, buf, &len, stat) != ZOK) return std::nullopt;
    // zoo_get reports a node without data as length -1, so a data-less parent yields an empty
    // string rather than nullopt.
    return std::string(buf, len < 0 ? 0 : len);
  }

 private:
  static void Watch(zhandle_t*, int type, int state, const char*, void* ctx) {
    // An atomic because Watch runs on the client's event thread while the test thread reads the
    // state.
    if (type == ZOO_SESSION_EVENT) static_cast<Client*>(ctx)->state_.store(state);
  }
  zhandle_t* zh_ = nullptr;
  std::atomic<int> state_{0};
};

class ZkRegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
    // The test is skipped, not failed, on machines without the server jar.
    if (access("/usr/share/java/zookeeper.jar", R_OK) != 0) GTEST_SKIP() << "no ZooKeeper server installed";
    ASSERT_TRUE(zk_.Start());
  }
  ZkServer zk_;
};

TEST(ZkPathTest, Validity) {
  for (const char* ok : {"/", "/a", "/vexolt/transfer", "/a.b/c-d"}) EXPECT_TRUE(ValidZkPath(ok)) << ok;
  for (const char* bad : {"", "a", "/a/", "//a", "/a//b", "/a/./b", "/..", "/a/.."}) {
    EXPECT_FALSE(ValidZkPath(bad)) << bad;
  }
}

TEST(NameNodeContentTest, HandCheckedBytes) {
  vexolt::nameservice::NameNodeContent c;
  c.set_ip("1.2.3.4");
  c.set_port(8433);
  c.set_reserved("r");
  // The expected bytes are fixed, so any change in the wire form the registrar writes shows up
  // here. A message holding only the ip must fail to parse.
  EXPECT_EQ(c.SerializeAsString(), std::string("\x0a\x07"
                                               "1.2.3.4"
                                               "\x50\xf1\x41"
                                               "\xa2\x01\x01r"));
  vexolt::nameservice::NameNodeContent missing_port;
  EXPECT_FALSE(missing_port.ParseFromString(std::string("\x0a\x07"
                                                        "1.2.3.4")));
}

TEST_F(ZkRegistrarTest, RegistersEphemeralNodesAndKeepsThemAcrossSessionExpiry) {
  ZkRegistrar::Options opts;
  opts.servers = zk_.servers();
  opts.paths = {"/vexolt/transfer/main", "/hbs"};
  opts.ip = "127.0.0.2";
  opts.port = 8433;
  ZkRegistrar reg(opts);
  ASSERT_TRUE(reg.Start().ok());
  // Waits up to 20 s for the first session and a node under both paths.
  ASSERT_TRUE(reg.WaitRegistered(seconds(20)));

  Client client(zk_.servers());
  ASSERT_TRUE(client.connected());
  const ZkRegistrar::SessionForTest first = reg.CurrentSessionForTest();
  for (const std::string node : {"/vexolt/transfer/main/127.0.0.2:8433", "/hbs/127.0.0.2:8433"}) {
    Stat stat{};
    auto data = client.Get(node, &stat);
    ASSERT_TRUE(data.has_value()) << node;
    // The node's ephemeral owner is the registrar's own session.
    EXPECT_EQ(stat.ephemeralOwner, first.id);
    vexolt::nameservice::NameNodeContent content;
    ASSERT_TRUE(content.ParseFromString(*data));
    EXPECT_EQ(content.ip(), "127.0.0.2");
    EXPECT_EQ(content.port(), 8433u);
  }
  Stat parent_stat{};
  ASSERT_TRUE(client.Get("/vexolt/transfer", &parent_stat).has_value());
  EXPECT_EQ(parent_stat.ephemeralOwner, 0);  // parents are persistent

  // Take the session over and close it: the registrar's session expires and it registers
  // again in a new one.
  {
    clientid_t cid{};
    cid.client_id = first.id;
    // The whole fixed-size password is needed to join the session.
    ASSERT_EQ(first.passwd.size(), sizeof cid.passwd);
    std::memcpy(cid.passwd, first.passwd.data(), sizeof cid.passwd);
    // When this block ends, the destructor closes the shared session on the server, and the
    // registrar's handle then reports it as expired.
    Client thief(zk_.servers(), &cid);
    ASSERT_TRUE(thief.connected());
  }
  // Asking for two sessions means the test waits for registration in the new session, not the
  // first one.
  ASSERT_TRUE(reg.WaitRegistered(seconds(30), 2));
  const ZkRegistrar::SessionForTest second = reg.CurrentSessionForTest();
  EXPECT_NE(second.id, first.id);
  Stat stat{};
  ASSERT_TRUE(client.Get("/hbs/127.0.0.2:8433", &stat).has_value());
  // The node is now owned by the new session.
  EXPECT_EQ(stat.ephemeralOwner, second.id);

  reg.Stop();
  // Stop closes the session, so both nodes are gone at once, without waiting for the session
  // timeout.
  EXPECT_FALSE(client.Get("/hbs/127.0.0.2:8433", &stat).has_value());
  EXPECT_FALSE(client.Get("/vexolt/transfer/main/127.0.0.2:8433", &stat).has_value());
}

}  // namespace
}  // namespace vexolt::sink
