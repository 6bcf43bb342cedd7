#pragma once
// The HTTP server of the local API: two listeners (the host address and 127.0.0.1) sharing
// one route table, HTTP/1.1 with keep-alive, one I/O thread and a small pool of workers for
// handlers that may block.
//
// Limits keep any one client from costing the agent much: request headers are bounded
// (431), bodies are bounded (413), a client has a bounded time to send its headers, a
// connection idle between requests is closed, and a blocking handler never runs on the
// I/O thread, so a slow upstream or a long profile delays nobody else.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <absl/status/status.h>

#include "agent/http/router.h"

namespace vexolt::http {

struct ServerOptions {
  std::string host_ip;                 // the host listener's address
  std::string loopback_ip = "127.0.0.1";
  int port = 0;                        // both listeners; 0 picks a free port for each (tests)
  size_t header_limit = size_t{64} << 10;
  uint64_t body_limit = uint64_t{64} << 20;
  std::chrono::milliseconds header_timeout = std::chrono::seconds(60);  // whole header block
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);   // between requests, and
                                                                        // per read/write of a body
  int workers = 4;
  size_t queue_limit = 256;  // blocking requests waiting for a worker; more answer 503
};

// "ip:port" as the listener line writes it.
std::string ListenAddress(const std::string& ip, int port);

class Server {
 public:
  Server(Router router, ServerOptions opts);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds both listeners and starts the threads. A listener that cannot be opened (the
  // address is not the host's, the port is taken) fails with "listen tcp <addr>: <reason>"
  // and nothing is left running. Call once.
  absl::Status Start();
  // Closes the listeners and every connection, waits for running handlers and joins the
  // threads. Idempotent.
  void Stop();

  // The bound ports (after Start).
  int host_port() const;
  int loopback_port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexolt::http
