#pragma once
// Keeps a sink registered as a name node in ZooKeeper: under each given path, an ephemeral
// child named "<ip>:<port>" holding a NameNodeContent {ip, port}. Missing parent paths are
// created as persistent nodes. The registration lives as long as the registrar: after a
// session expiry a new session is opened and the nodes are created again; Stop() closes the
// session, which removes the nodes at once.

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <absl/status/status.h>

typedef struct _zhandle zhandle_t;

namespace vexolt::sink {

// An absolute ZooKeeper path: starts with "/", no empty, "." or ".." elements, no trailing
// "/" (except the root itself).
bool ValidZkPath(std::string_view path);

class ZkRegistrar {
 public:
  struct Options {
    std::string servers;             // "host:port[,host:port...]"
    std::vector<std::string> paths;  // parents of the name nodes
    std::string ip;                  // content of the nodes
    int port = 0;
    int session_timeout_ms = 4000;
  };

  explicit ZkRegistrar(Options opts);
  ~ZkRegistrar();
  ZkRegistrar(const ZkRegistrar&) = delete;
  ZkRegistrar& operator=(const ZkRegistrar&) = delete;

  // Checks the options and starts the background task that connects and registers;
  // registration itself happens asynchronously (see WaitRegistered).
  absl::Status Start();
  // Closes the session (the nodes disappear) and joins the task. Safe to call twice.
  void Stop();

  // Full paths of the nodes held by the current session.
  std::vector<std::string> Registered() const;
  // Waits (really) until at least min_sessions sessions were opened and every path holds
  // its node, or the timeout passes.
  bool WaitRegistered(std::chrono::milliseconds timeout, int min_sessions = 1) const;
  // How many sessions were opened so far (1 after the first connect; more after expiries).
  int Sessions() const;

  // The current session's id and password (empty id when there is none), so a test can take
  // the session over and end it.
  struct SessionForTest {
    int64_t id = 0;
    std::string passwd;
  };
  SessionForTest CurrentSessionForTest() const;

 private:
  static void OnSessionEvent(zhandle_t* zh, int type, int state, const char* path, void* ctx);
  void Run(std::stop_token st);
  bool RegisterOne(zhandle_t* zh, const std::string& parent, std::string* node);

  const Options opts_;
  const std::string node_name_;
  const std::string content_;

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  int session_state_ = 0;  // last session state reported by the client
  uint64_t events_ = 0;
  int sessions_ = 0;
  SessionForTest session_;
  std::set<std::string> registered_;  // full node paths

  std::jthread worker_;  // "zk-register"
};

}  // namespace vexolt::sink
