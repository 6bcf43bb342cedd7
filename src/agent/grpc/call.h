#pragma once
// Helpers shared by the clients of the upstream services.

#include <chrono>
#include <string_view>

#include <absl/status/status.h>
#include <grpcpp/support/status.h>

namespace vexolt::grpc {

// The status of a failed call as an error whose text reads
// "rpc error: code = <Code> desc = <message>".
absl::Status CallError(const ::grpc::Status& s);

// The text of an error, for log lines and result objects.
inline std::string_view ErrText(const absl::Status& s) {
  return std::string_view(s.message().data(), s.message().size());
}

// A call deadline seconds from now (0 or less: already expired).
inline std::chrono::system_clock::time_point DeadlineIn(int seconds) {
  return std::chrono::system_clock::now() + std::chrono::seconds(seconds);
}

}  // namespace vexolt::grpc
