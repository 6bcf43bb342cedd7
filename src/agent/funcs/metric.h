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
// value that is NaN or infinite.
absl::StatusOr<std::string> ToJson(const MetricValue& mv);
// Reads the JSON form; keys match without regard to letter case, unknown keys are ignored,
// missing keys or null leave the field empty.
absl::StatusOr<MetricValue> FromJson(std::string_view json);

}  // namespace vexolt::funcs
