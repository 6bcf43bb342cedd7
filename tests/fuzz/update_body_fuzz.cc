// Fuzz target: the "/api/update" body decoder. Beyond not crashing, every decoded point must
// survive a protobuf round trip (its strings are valid UTF-8).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/http/push_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  vexolt::http::UpdateBody b = vexolt::http::DecodeUpdateBody(body);
  if (auto* pts = std::get_if<vexolt::http::PushBatch>(&b)) {
    vexolt::TransferRequest req;
    *req.mutable_metricvalues() = *pts;
    vexolt::TransferRequest back;
    if (!back.ParseFromString(req.SerializeAsString()) || back.metricvalues_size() != pts->size()) __builtin_trap();
  } else if (auto* texts = std::get_if<vexolt::http::PushStringBatch>(&b)) {
    vexolt::TransferStringRequest req;
    *req.mutable_metricvalues() = *texts;
    vexolt::TransferStringRequest back;
    if (!back.ParseFromString(req.SerializeAsString()) || back.metricvalues_size() != texts->size()) __builtin_trap();
  }
  return 0;
}
