// Fuzz target: the "/api/upload" body decoder and the point checks behind it. A decoded
// request must survive a protobuf round trip (its strings are valid UTF-8).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/http/push_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto req = vexolt::http::DecodeTransferRequest(body);
  if (!req.ok()) return 0;
  int code = vexolt::http::ValidateUploadPoints(*req);
  if (code != 0 && vexolt::http::UploadMessage(code).empty()) __builtin_trap();
  vexolt::TransferRequest back;
  if (!back.ParseFromString(req->SerializeAsString()) || back.metricvalues_size() != req->metricvalues_size()) {
    __builtin_trap();
  }
  return 0;
}
