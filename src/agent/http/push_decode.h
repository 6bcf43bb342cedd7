#pragma once
// Decoding and checking of pushed bodies. Pure functions over the body text, kept apart
// from the routes so that the fuzz targets link them alone.

#include <string>
#include <string_view>
#include <variant>

#include <absl/status/statusor.h>
#include <google/protobuf/repeated_ptr_field.h>

#include "transfer.pb.h"

namespace vexolt::http {

using PushBatch = ::google::protobuf::RepeatedPtrField<::vexolt::TransferRequest_MetricValue>;
using PushStringBatch = ::google::protobuf::RepeatedPtrField<::vexolt::TransferStringRequest_MetricValue>;

// Body of "/api/update" that cannot be used: the values mix numbers and text, or the body is
// not an array of points at all (syntax, another type, a field of the wrong type).
enum class UpdateBodyError { kValueNotUnique, kInvalid };

// A decoded "/api/update" body: numeric points, text-valued points, or why neither.
using UpdateBody = std::variant<PushBatch, PushStringBatch, UpdateBodyError>;

// Decodes a "/api/update" body. Keys match without regard to case, unknown keys are ignored,
// null and absent keys leave the zero value. The body is read as numeric points first; when
// the first type mismatch in document order is a text "Value", it is read again as
// text-valued points. Invalid UTF-8 inside strings is replaced by U+FFFD. Never throws.
UpdateBody DecodeUpdateBody(std::string_view body);

// Decodes a "/api/upload" body: exactly one TransferRequest object, with the same key rules.
// The error names the syntax fault or the first field of the wrong type.
absl::StatusOr<::vexolt::TransferRequest> DecodeTransferRequest(std::string_view body);

// Return codes of "/api/upload" given by the route itself.
inline constexpr int kRetReadBody = 110101;
inline constexpr int kRetFormat = 110102;
inline constexpr int kRetNullField = 110103;
inline constexpr int kRetEndpointChar = 110110;
inline constexpr int kRetMetricName = 110111;
inline constexpr int kRetTimestamp = 110112;
inline constexpr int kRetTags = 110113;

// Checks the points of a pushed request in order; 0 when all pass, else the return code
// of the first failure. Message text of a return code: UploadMessage.
int ValidateUploadPoints(const ::vexolt::TransferRequest& req);
std::string_view UploadMessage(int ret_code);

}  // namespace vexolt::http
