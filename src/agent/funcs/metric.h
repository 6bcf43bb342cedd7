#pragma once
// The metric point. The point is the wire element itself, so nothing is converted between
// collection and upload.

#include <string>
#include <string_view>
#include <vector>

#include <absl/status/statusor.h>
#include <google/protobuf/repeated_ptr_field.h>

#include "transfer.pb.h"

namespace vexolt::funcs {

using MetricValue = ::vexolt::TransferRequest_MetricValue;
// What a collector returns.
using MetricList = std::vector<MetricValue>;
// A batch on its way upstream; moved, never copied, into the request.
using Batch = ::google::protobuf::RepeatedPtrField<MetricValue>;

// Value printed with one decimal ("%.1f", round half to even on the exact binary value) and
// read back. NaN and infinities pass unchanged.
double RoundOneDecimal(double v);

MetricValue NewMetricValue(std::string_view metric, double value, std::string_view type,
                           const std::vector<std::string>& tags);
MetricValue GaugeValue(std::string_view metric, double value, const std::vector<std::string>& tags);

// JSON form: keys "Metric", "Endpoint", "Tags", "Value", "Timestamp", "MetricType",
// "Frequency" in that order, zero fields left out, compact, <>& escaped. Fails for a
// value that is NaN or infinite. Text that is not valid UTF-8 is written with U+FFFD in
// place of the bad bytes, so every line written reads back. "Value" is written with the
// fewest digits that read back to the same double.
absl::StatusOr<std::string> ToJson(const MetricValue& mv);
// The same, appended to *out (the spool writes many points into one buffer). On failure
// *out is unchanged.
absl::Status AppendJson(const MetricValue& mv, std::string* out);
// Reads the JSON form; keys match without regard to letter case, unknown keys are ignored,
// missing keys or null leave the field empty. Fails, never crashes, on anything else: input
// that is not one JSON object, a known key holding a value of the wrong kind (text fields
// want strings, "Value" a finite number, "Timestamp"/"Frequency" an integer that fits in
// 64 bits). A repeated key overwrites the earlier one.
// Lines in the form AppendJson writes take a fast road; the answer is the same either way.
absl::StatusOr<MetricValue> FromJson(std::string_view json);
// The general reader alone, without the fast road (tests and fuzzers compare the two).
absl::StatusOr<MetricValue> FromJsonGeneral(std::string_view json);

}  // namespace vexolt::funcs
