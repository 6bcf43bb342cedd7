#pragma once
// Log renderings of the wire messages: a single-line protobuf text form of a transfer
// request that never shows the token, and compact JSON objects for the other messages
// ("<", ">" and "&" inside strings written as \u003c, \u003e, \u0026). Large request
// lines are written through LogRequestText (log_line.h).

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "transfer.pb.h"

namespace vexolt::grpc {

// Text form of the request: every field but Token, zero fields left out, on one line.
std::string TransferRequestText(const ::vexolt::TransferRequest& req);
// Appends the same text to out.
void AppendTransferRequestText(const ::vexolt::TransferRequest& req, std::string* out);

// {"sessionid":..,"ip":..,"metricvalues":[{"metric","endpoint","tags","value","timestamp"}]}:
// every key always present, no token.
std::string formatTransferStringRequest(const ::vexolt::TransferStringRequest& req);
// {"Total","Invalid","Latency","Message","SessionId"}, every key always present.
std::string TransferResponseJson(const ::vexolt::TransferResponse& resp);
std::string TransferStringResponseJson(const ::vexolt::TransferStringResponse& resp);
// {"Ip","SessionId","TimeStamp","Count"}, zero or empty ones left out.
std::string HeartbeatAliveRequestJson(const ::vexolt::HeartbeatAliveRequest& req);
// {"Ip","Count","TimeStamp"}, every key always present.
std::string HeartbeatAliveResponseJson(const ::vexolt::HeartbeatAliveResponse& resp);

// Log operand rendered by fn() only when the line is really written.
template <typename F>
struct Lazy {
  F fn;
};
template <typename F>
Lazy(F) -> Lazy<F>;

}  // namespace vexolt::grpc

template <typename F>
struct fmt::formatter<vexolt::grpc::Lazy<F>> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const vexolt::grpc::Lazy<F>& l, FormatContext& ctx) const {
    const std::string s = l.fn();
    return fmt::formatter<std::string_view>::format(std::string_view(s), ctx);
  }
};
