/*
 * Handles the two push routes. Update decodes the body into either a numeric or a text batch,
 * refuses points with an empty metric or endpoint, and forwards the batch through the transfer
 * client. Numeric batches are also sent on the gray path when one is configured. Upload decodes a
 * TransferRequest, validates its points and forwards it on the main path and, when configured, the
 * gray path. It answers with a JSON object of SessionId, Total, Message and RetCode, and counts
 * each failure.
 */
#include "agent/http/push.h"

#include <string>
#include <utility>

#include <absl/status/status.h>
#include <nlohmann/json.hpp>

#include "agent/config/config.h"
#include "agent/grpc/call.h"
#include "log/log.h"

namespace vexolt::http {
namespace {

// Works for both batch types, since each element only needs metric() and endpoint().
template <typename B>
bool HasEmptyName(const B& batch) {
  for (const auto& p : batch) {
    if (p.metric().empty() || p.endpoint().empty()) return true;
  }
  return false;
}

}  // namespace

Response Update(const PushDeps& deps, const Request& r) {
  UpdateBody body = DecodeUpdateBody(r.body);
  if (auto* err = std::get_if<UpdateBodyError>(&body)) {
    // kValueNotUnique gets its own message; every other decode error falls to the generic 400
    // below.
    if (*err == UpdateBodyError::kValueNotUnique) {
      log::ERROR("[http][Update] value type is not unique", r.body);
      return TextAnswer(400, "value type is not unique,valid is float64 or string");
    }
    log::ERROR("[http][Update] value type is not int64 or string", r.body);
    return TextAnswer(400, "value type is not float64 or string");
  }
  if (auto* points = std::get_if<funcs::Batch>(&body)) {
    if (HasEmptyName(*points)) return TextAnswer(400, "metric and endpoint is null");
    absl::Status st = deps.transfer.Update(*points, 0);
    if (!st.ok()) return TextAnswer(400, std::string(grpc::ErrText(st)));
    // Only numeric batches go on the gray path as well; a gray failure answers 400 even though the
    // main update already succeeded.
    if (!deps.config.Get()->Transfer.Gray.empty()) {
      st = deps.transfer.UpdateGary(*points);
      if (!st.ok()) return TextAnswer(400, std::string(grpc::ErrText(st)));
    }
    return TextAnswer(200, "success");
  }
  // Neither an error nor a numeric batch, so the variant holds the text batch.
  auto& texts = std::get<grpc::StringBatch>(body);
  if (HasEmptyName(texts)) return TextAnswer(400, "metric and endpoint is null");
  absl::Status st = deps.transfer.StringUpdate(texts);
  if (!st.ok()) return TextAnswer(400, std::string(grpc::ErrText(st)));
  return TextAnswer(200, "success");
}

Response Upload(const PushDeps& deps, const Request& r) {
  nlohmann::json resp = nlohmann::json::object();  // keys in byte order
  // Fills the message for the code, counts the failure and answers 400 with the fields gathered so
  // far.
  auto fail = [&](int code) {
    resp["Message"] = UploadMessage(code);
    resp["RetCode"] = code;
    deps.counters.ThirdPartFailedNum.fetch_add(1, std::memory_order_relaxed);
    return JsonAnswer(400, resp);
  };

  absl::StatusOr<::vexolt::TransferRequest> req = DecodeTransferRequest(r.body);
  if (!req.ok()) {
    log::ERRORF("[http][Upload] Invalid data Format: {}", std::string(req.status().message()));
    return fail(kRetFormat);
  }
  resp["SessionId"] = req->sessionid();  // as received, before the client completes it
  // Total is the number of decoded points, and it is reported even when validation fails below.
  resp["Total"] = req->metricvalues_size();
  if (int code = ValidateUploadPoints(*req); code != 0) return fail(code);

  grpc::ThirdPartResult res = deps.transfer.ThirdPartUpload(*req, 0);
  // On a transfer error, the client's own response object is passed back with status 400, in place
  // of the local one.
  if (!res.err.ok()) {
    deps.counters.ThirdPartFailedNum.fetch_add(1, std::memory_order_relaxed);
    return JsonAnswer(400, res.reponse);
  }
  // The gray upload runs only after the main upload succeeded, and it is counted separately when
  // it fails.
  if (!deps.config.Get()->Transfer.Gray.empty()) {
    grpc::ThirdPartResult gray = deps.transfer.ThirdPartGaryUpload(*req, 0);
    if (!gray.err.ok()) {
      deps.counters.ThirdPartGrayFailedNum.fetch_add(1, std::memory_order_relaxed);
      return JsonAnswer(400, gray.reponse);
    }
  }
  resp["Message"] = "ok";
  resp["RetCode"] = 0;
  return JsonAnswer(200, resp);
}

// Each lambda holds a copy of deps; because PushDeps holds references, every copy works on the
// same config, client and counters.
void AddPushRoutes(Router& router, PushDeps deps) {
  router.Handle(
      "POST", "/api/update", [deps](const Request& r) { return Update(deps, r); }, Access::kAny, Exec::kBlocking);
  router.Handle(
      "POST", "/api/upload", [deps](const Request& r) { return Upload(deps, r); }, Access::kAny, Exec::kBlocking);
}

}  // namespace vexolt::http
