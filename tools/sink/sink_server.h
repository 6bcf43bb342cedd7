#pragma once
// A small Transfer + HeartBeater gRPC server for development, demos and tests. It records
// what it receives and can be told to fail, delay, or report points invalid.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <absl/status/status.h>
#include <absl/status/statusor.h>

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

// A listen address split into host (without brackets) and port. Fails for anything that is
// not host:port with a loopback host (127.0.0.0/8, ::1 or "localhost") and a port 0..65535.
struct SplitAddress {
  std::string host;
  int port = 0;
  bool ipv6 = false;
};
absl::StatusOr<SplitAddress> SplitLoopbackAddress(std::string_view listen);

// Kernel-log keywords in the text form of `agent-sink --klog-conf`: one keyword per line,
// "<id> <name> <shortname>": the id a decimal integer, the short name the last blank-separated
// word, the name (an RE2 expression, blanks allowed) everything between them. Empty lines
// and lines starting with "#" are skipped. Errors name the line.
absl::StatusOr<vexolt::KernelLogConfResponse> ParseKlogConfText(std::string_view text);

// Every call is recorded (when record_path is set) as one JSON line
//   {"kind":"Update","time":"<RFC 3339 UTC>","code":<gRPC status code>,"request":{...}}
// with the request in the protobuf JSON mapping (proto field names) and without its token.
// A call counts in *Calls() once it has been answered, whatever the outcome; only calls
// answered with OK count in PointsReceived() and are kept for *Requests().
class SinkServer {
 public:
  explicit SinkServer(SinkOptions opts = {});
  ~SinkServer();
  SinkServer(const SinkServer&) = delete;
  SinkServer& operator=(const SinkServer&) = delete;

  // Binds and starts serving; port() and address() are valid afterwards.
  absl::Status Start();
  // Stops serving: delayed calls end at once with UNAVAILABLE, others get a short grace
  // before they are cancelled. Safe to call twice; the destructor calls it.
  void Stop();
  int port() const;
  std::string address() const;  // "<host>:<port>", e.g. "127.0.0.1:41234"

  // Behaviour knobs; thread-safe; they apply to calls that arrive afterwards.
  // A non-zero gRPC status code makes every call fail with it (0 = succeed).
  void SetFailCode(int grpc_status_code);
  // Every call waits this long before it is answered (at most 10 minutes); a call whose
  // client gave up meanwhile ends as CANCELLED and is not counted as received.
  void SetDelay(std::chrono::milliseconds delay);
  // Points reported invalid per Update/StringUpdate reply: 0 none, n > 0 that many (at most
  // the number received), -1 (or any negative) all of them.
  void SetInvalid(int64_t n);
  // Latency value written into Transfer replies.
  void SetLatency(int64_t latency);
  // The keywords of KernelLogConf replies (none until set); the reply's SessionId is the
  // request's.
  void SetKlogConfs(const vexolt::KernelLogConfResponse& confs);

  // Observations (thread-safe).
  int64_t UpdateCalls() const;
  int64_t StringUpdateCalls() const;
  int64_t HeartbeatCalls() const;
  int64_t KlogConfCalls() const;  // KernelLogConf calls answered (any outcome)
  int64_t PointsReceived() const;  // points of successful Update calls (not StringUpdate)
  // Update, StringUpdate and HeartbeatAlive calls that arrived and are not answered yet.
  int64_t CallsInProgress() const;
  std::vector<vexolt::TransferRequest> UpdateRequests() const;
  std::vector<vexolt::TransferStringRequest> StringUpdateRequests() const;
  std::vector<vexolt::HeartbeatAliveRequest> HeartbeatRequests() const;
  // Waits (really) until at least n points arrived or the timeout passes.
  bool WaitForPoints(int64_t n, std::chrono::milliseconds timeout) const;
  // ... until at least n calls of the kind have been answered (any outcome).
  bool WaitForHeartbeats(int64_t n, std::chrono::milliseconds timeout) const;
  bool WaitForKlogConfCalls(int64_t n, std::chrono::milliseconds timeout) const;
  bool WaitForUpdateCalls(int64_t n, std::chrono::milliseconds timeout) const;
  bool WaitForStringUpdateCalls(int64_t n, std::chrono::milliseconds timeout) const;
  bool WaitForCallsInProgress(int64_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexolt::sink
