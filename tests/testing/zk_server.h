#pragma once
// A real standalone ZooKeeper server for tests, started from the Debian zookeeper package on
// a free 127.0.0.1 port with its data in a temporary directory, and a small client to put
// name nodes into it.
//
//   vexolt::testing::ZkServer zk;
//   ASSERT_TRUE(zk.Start().ok());
//   auto client = vexolt::testing::ZkClient::Connect(zk.connect_string());
//   (*client)->Create("/vexolt/transfer/a", vexolt::testing::NameNodeData("127.0.0.1", 8433));

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <absl/status/status.h>
#include <absl/status/statusor.h>

#include "testing/temp_dir.h"
#include "utils/nameservice/name_container.h"

typedef struct _zhandle zhandle_t;

namespace vexolt::testing {

class ZkServer {
 public:
  ZkServer();
  // Stops the server if it runs.
  ~ZkServer();
  ZkServer(const ZkServer&) = delete;
  ZkServer& operator=(const ZkServer&) = delete;

  // Writes zoo.cfg, starts the server in its own process group and waits (at most 30 s)
  // until it serves requests. The port is chosen on the first start and kept afterwards.
  absl::Status Start();
  // SIGTERM to the server's process group, SIGKILL after 10 s, then reaps it. No-op when
  // not running.
  void Stop();
  // SIGKILL to the server's process group, then reaps it: the server ends without closing
  // anything. No-op when not running.
  void Kill();
  // SIGSTOP / SIGCONT to the server's process group: while frozen the server keeps its
  // connections open and answers nothing.
  void Freeze();
  void Thaw();
  // Stop, then Start on the same port and data directory.
  absl::Status Restart();
  // Stop, remove all data, then Start on the same port: the server has lost every node and
  // session, so clients that come back find their session expired.
  absl::Status RestartEmpty();

  // Ids of the sessions whose clients are connected now.
  std::vector<int64_t> SessionIds() const;
  // Ends session id the way the server ends a session whose client stayed away too long:
  // the session is taken over with its id and password and closed, its ephemeral nodes
  // go, and its own client is told that it expired when it next reaches the server.
  absl::Status ExpireSession(int64_t id);

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string connect_string() const;
  // The server's console output (for failure messages).
  std::string Output() const;

  static constexpr std::chrono::seconds kStartTimeout{30};
  static constexpr std::chrono::seconds kStopTimeout{10};

 private:
  bool Serving() const;

  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The Java class path of the installed ZooKeeper server.
std::string ZkServerClassPath();

// Serialized NameNodeContent. reserved is set when non-empty.
std::string NameNodeData(const std::string& ip, uint32_t port, const std::string& reserved = "");

// The addresses of every instance of shortName, sorted; the lookup's error text instead
// when it fails.
std::vector<std::string> InstanceIps(const nameservice::NameContainer& c, const std::string& shortName);

// A plain synchronous client for arranging nodes in tests. Each operation retries while the
// connection is lost, up to its time-out, so it also works across a server restart.
class ZkClient {
 public:
  static absl::StatusOr<std::unique_ptr<ZkClient>> Connect(const std::string& connect_string,
                                                          std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~ZkClient();
  ZkClient(const ZkClient&) = delete;
  ZkClient& operator=(const ZkClient&) = delete;

  // Creates the persistent node path and its missing parents (empty data); ok if it exists.
  absl::Status CreatePath(const std::string& path);
  // Creates the node with data (parents created as persistent nodes as needed).
  absl::Status Create(const std::string& path, const std::string& data, bool ephemeral = false);
  absl::Status Set(const std::string& path, const std::string& data);
  // Deletes the node; ok if it does not exist.
  absl::Status Delete(const std::string& path);
  // The id of this client's session.
  int64_t session_id() const;

  static constexpr std::chrono::seconds kOpTimeout{30};

 private:
  explicit ZkClient(zhandle_t* zh) : zh_(zh) {}
  template <typename Op>
  int Retry(Op op);

  zhandle_t* zh_;
};

}  // namespace vexolt::testing
