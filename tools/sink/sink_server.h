#pragma once
// A small Transfer + HeartBeater gRPC server for development, demos and tests. It records
// what it receives and can be told to fail, delay, or report points invalid.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <absl/status/status.h>

#include "transfer.grpc.pb.h"

namespace vexolt::sink {

struct SinkOptions {
  // Address to listen on; a port of 0 picks a free one. Only loopback addresses are accepted.
  std::string listen = "127.0.0.1:0";
  // Where to record every request as one JSON line: "" records nothing, "-" is stdout.
  std::string record_path;
  // Keep the received requests in memory for UpdateRequests()/HeartbeatRequests() (tests).
  bool keep_requests = true;
};

class SinkServer {
 public:
  explicit SinkServer(SinkOptions opts = {});
  ~SinkServer();
  SinkServer(const SinkServer&) = delete;
  SinkServer& operator=(const SinkServer&) = delete;

  // Binds and starts serving; port() and address() are valid afterwards.
  absl::Status Start();
  // Stops serving; calls in progress are cancelled. Safe to call twice.
  void Stop();
  int port() const;
  std::string address() const;  // "127.0.0.1:<port>"

  // Behaviour knobs; thread-safe; they apply to calls that arrive afterwards.
  // A non-zero gRPC status code makes every call fail with it (0 = succeed).
  void SetFailCode(int grpc_status_code);
  void SetDelay(std::chrono::milliseconds delay);
  // Points reported invalid per Update/StringUpdate reply: 0 none, n > 0 that many (at most
  // the number received), -1 all of them.
  void SetInvalid(int64_t n);
  // Latency value written into Transfer replies.
  void SetLatency(int64_t latency);

  // Observations (thread-safe).
  int64_t UpdateCalls() const;
  int64_t StringUpdateCalls() const;
  int64_t HeartbeatCalls() const;
  int64_t PointsReceived() const;  // points of successful Update calls
  std::vector<vexolt::TransferRequest> UpdateRequests() const;
  std::vector<vexolt::TransferStringRequest> StringUpdateRequests() const;
  std::vector<vexolt::HeartbeatAliveRequest> HeartbeatRequests() const;
  // Waits (really) until at least n points arrived or the timeout passes.
  bool WaitForPoints(int64_t n, std::chrono::milliseconds timeout) const;
  bool WaitForHeartbeats(int64_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexolt::sink
