#pragma once
// Helpers shared by the clients of the upstream services.

#include <chrono>
#include <string_view>

#include <absl/status/status.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

namespace vexolt::grpc {

// The status of a failed call as an error whose text reads
// "rpc error: code = <Code> desc = <message>".
absl::Status CallError(const ::grpc::Status& s);

// The text of an error, for log lines and result objects.
inline std::string_view ErrText(const absl::Status& s) {
  return std::string_view(s.message().data(), s.message().size());
}

// Runs call(ctx) with a deadline seconds from now. A deadline of 0 seconds or less has
// passed already, so the call fails at once without reaching the network.
template <typename Call>
::grpc::Status CallWithin(int seconds, Call&& call) {
  if (seconds <= 0) return ::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
  return call(ctx);
}

}  // namespace vexolt::grpc
