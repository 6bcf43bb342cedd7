/*
 * Decodes pushed JSON bodies into protobuf point batches and transfer requests. A SAX Decoder
 * walks the document with a stack of frames that mirrors the expected shape. It fills plain points
 * and remembers the first value whose JSON type does not fit its field. Invalid UTF-8 bytes are
 * replaced before parsing. DecodeUpdateBody tries the numeric shape first and retries as text only
 * when the first mismatch is a string in Value. ValidateUploadPoints returns a code that
 * UploadMessage turns into text.
 */
#include "agent/http/push_decode.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/status/status.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "agent/toolkits/sys/text.h"

namespace vexolt::http {
namespace {

// ---------------------------------------------------------------------------------------
// Decoding. The pushed documents are read with nlohmann's event (SAX) parser, which keeps
// its own explicit stack, so even absurdly deep nesting costs no native stack; the handler
// below follows the documents' fixed shape with a stack of frames and records the first
// value whose JSON type does not fit its field, in document order. A syntax error anywhere
// in the body wins over a type mismatch, since the whole body must be valid JSON first.

// Deeper nesting than this is refused as a syntax error.
constexpr size_t kMaxDepth = 10000;

// Numeric and text shapes are top-level arrays of points; kRequest is an object whose MetricValues
// holds numeric points.
enum class Shape { kNumericPoints, kTextPoints, kRequest };

// Order matters: MismatchText treats every field up to kFrequency as a field of a point.
enum Field : int {
  kNone = -1,
  kMetric,
  kEndpoint,
  kTags,
  kValue,
  kTimestamp,
  kMetricType,
  kFrequency,
  kSessionId,
  kIp,
  kMetricValues,
  kToken,
};

struct FieldName {
  Field field;
  std::string_view name;
};

constexpr FieldName kNumericPointFields[] = {
    {kMetric, "Metric"},       {kEndpoint, "Endpoint"},     {kTags, "Tags"},           {kValue, "Value"},
    {kTimestamp, "Timestamp"}, {kMetricType, "MetricType"}, {kFrequency, "Frequency"},
};
// Text points have no MetricType or Frequency, so those keys are ignored in the text shape.
constexpr FieldName kTextPointFields[] = {
    {kMetric, "Metric"}, {kEndpoint, "Endpoint"}, {kTags, "Tags"}, {kValue, "Value"}, {kTimestamp, "Timestamp"},
};
constexpr FieldName kRequestFields[] = {
    {kSessionId, "SessionId"}, {kIp, "Ip"}, {kMetricValues, "MetricValues"}, {kToken, "Token"}};

// Between them, the numeric point table and the request table hold every Field except kNone, which
// gives "".
std::string_view NameOf(Field f) {
  for (const auto& n : kNumericPointFields) {
    if (n.field == f) return n.name;
  }
  for (const auto& n : kRequestFields) {
    if (n.field == f) return n.name;
  }
  return "";
}

// What the document holds at a position.
enum class Want { kIgnore, kString, kDouble, kInt64, kPointList, kPoint, kRequest };

// kIgnore maps to "any", though Record is only ever called with a want other than kIgnore.
std::string_view WantText(Want w) {
  switch (w) {
    case Want::kString: return "string";
    case Want::kDouble: return "float64";
    case Want::kInt64: return "int64";
    case Want::kPointList: return "array of points";
    case Want::kPoint: return "point object";
    case Want::kRequest: return "request object";
    case Want::kIgnore: break;
  }
  return "any";
}

// value is filled in the numeric shape and text_value in the text shape.
struct PlainPoint {
  std::string metric, endpoint, tags, text_value, metric_type;
  double value = 0;
  int64_t timestamp = 0;
  int64_t frequency = 0;
};

struct Mismatch {
  Field field = kNone;         // kNone: a list element or the whole document
  std::string json_type;       // "string", "number 1.5", "bool", "array", "object"
  Want want = Want::kIgnore;
};

class Decoder {
 public:
  using json = nlohmann::json;

  explicit Decoder(Shape shape) : shape_(shape) {}

  // Runs the parse; false on a syntax error (see syntax_error()).
  bool Run(std::string_view body) {
    try {
      // Strict parsing requires the whole body to be one JSON value, with nothing after it;
      // comments are not allowed.
      bool ok = json::sax_parse(body.begin(), body.end(), this, nlohmann::json::input_format_t::json, true, false);
      // A handler can return false without parse_error, for example when the depth limit trips
      // without setting a message; this fallback gives that case a text.
      if (!ok && syntax_error_.empty()) syntax_error_ = "invalid JSON";
      return ok;
    } catch (const std::bad_alloc&) {
      syntax_error_ = "body too large to decode";
    } catch (const std::exception& e) {
      syntax_error_ = e.what();
    }
    return false;
  }

  const std::string& syntax_error() const { return syntax_error_; }
  const std::optional<Mismatch>& mismatch() const { return mismatch_; }
  std::vector<PlainPoint>& points() { return points_; }
  // Filled only in the request shape.
  std::string session_id, ip, token;

  // --- SAX interface ---
  bool null() {
    switch (Expected()) {
      // A null where a point is expected adds a zero point. A top-level null leaves the list
      // empty, and a null MetricValues drops any earlier list; other nulls leave their field unset
      // and record no mismatch.
      case Want::kPoint: points_.emplace_back(); break;          // a null point is a zero point
      case Want::kPointList: if (!stack_.empty()) points_.clear(); break;  // "MetricValues": null
      default: break;
    }
    return true;
  }
  bool boolean(bool) { return Scalar("bool"); }
  bool number_integer(json::number_integer_t v) {
    Want w = Expected();
    // Integers fit both int64 and float64 fields; for example, "Value": 3 becomes 3.0.
    if (w == Want::kInt64) return Set(static_cast<int64_t>(v));
    if (w == Want::kDouble) return Set(static_cast<double>(v));
    return Scalar("number");
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Want w = Expected();
    // Values above the int64 maximum do not fit Timestamp or Frequency; for example,
    // 9223372036854775808 records the mismatch "number 9223372036854775808".
    if (w == Want::kInt64 && v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Set(static_cast<int64_t>(v));
    }
    if (w == Want::kDouble) return Set(static_cast<double>(v));
    return Scalar(w == Want::kInt64 ? fmt::format("number {}", v) : "number");  // out of range: name it
  }
  bool number_float(json::number_float_t v, const json::string_t& raw) {
    Want w = Expected();
    // Only float64 fields take fractional numbers, and not non-finite ones. A 1.5 in Timestamp
    // records "number 1.5", using the literal text.
    if (w == Want::kDouble && std::isfinite(v)) return Set(static_cast<double>(v));
    return Scalar(w == Want::kDouble || w == Want::kInt64 ? "number " + raw : "number");
  }
  bool string(json::string_t& s) {
    // A string in the numeric shape's Value records "string", the mismatch that makes
    // DecodeUpdateBody retry as text.
    if (Expected() == Want::kString) return SetString(std::move(s));
    return Scalar("string");
  }
  bool binary(json::binary_t&) { return Scalar("binary"); }
  bool start_object(std::size_t) {
    Want w = Expected();
    if (w == Want::kPoint) {
      // The point is added before its keys arrive, so the setters write into points_.back().
      points_.emplace_back();
      return Push(Frame::kPoint);
    }
    if (w == Want::kRequest) return Push(Frame::kRequest);
    // An object of the wrong type is still pushed as a skip frame, so everything inside it is
    // ignored until its end.
    if (w != Want::kIgnore) Record("object", w);
    return Push(Frame::kSkip);
  }
  bool key(json::string_t& k) {
    // Keys only come inside objects, each of which pushed a frame, so the stack is not empty. Skip
    // frames keep kNone, so their values are ignored.
    Frame& f = stack_.back();
    if (f.kind == Frame::kPoint) {
      f.field = Lookup(shape_ == Shape::kTextPoints ? std::span<const FieldName>(kTextPointFields)
                                                    : std::span<const FieldName>(kNumericPointFields),
                       k);
    } else if (f.kind == Frame::kRequest) {
      f.field = Lookup(kRequestFields, k);
    }
    return true;
  }
  bool end_object() { return Pop(); }
  bool start_array(std::size_t) {
    Want w = Expected();
    if (w == Want::kPointList) {
      points_.clear();  // a repeated list replaces the earlier one
      return Push(Frame::kList);
    }
    if (w != Want::kIgnore) Record("array", w);
    return Push(Frame::kSkip);
  }
  bool end_array() { return Pop(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    syntax_error_ = ex.what();
    return false;
  }

 private:
  struct Frame {
    enum Kind { kList, kPoint, kRequest, kSkip } kind;
    Field field = kNone;  // field of the last key (objects)
  };

  // An exact match wins; otherwise a case-insensitive one is taken, so "metric" maps to kMetric.
  // An unknown key gives kNone, and its value is ignored.
  static Field Lookup(std::span<const FieldName> fields, std::string_view key) {
    for (const auto& f : fields) {
      if (f.name == key) return f.field;
    }
    for (const auto& f : fields) {
      if (sys::EqualsIgnoreCase(f.name, key)) return f.field;
    }
    return kNone;
  }

  Want FieldWant(Field f) const {
    switch (f) {
      case kMetric: case kEndpoint: case kTags: case kMetricType:
      case kSessionId: case kIp: case kToken:
        return Want::kString;
      case kValue: return shape_ == Shape::kTextPoints ? Want::kString : Want::kDouble;
      case kTimestamp: case kFrequency: return Want::kInt64;
      case kMetricValues: return Want::kPointList;
      case kNone: break;
    }
    return Want::kIgnore;
  }

  // What the value that starts now is meant to be.
  Want Expected() const {
    // The top-level value must be an object for requests and an array for point lists.
    if (stack_.empty()) return shape_ == Shape::kRequest ? Want::kRequest : Want::kPointList;
    const Frame& f = stack_.back();
    switch (f.kind) {
      // Each element of a point list is a point; anything inside a skip frame is ignored.
      case Frame::kList: return Want::kPoint;
      case Frame::kPoint:
      case Frame::kRequest: return FieldWant(f.field);
      case Frame::kSkip: break;
    }
    return Want::kIgnore;
  }

  Field CurrentField() const {
    if (stack_.empty()) return kNone;
    const Frame& f = stack_.back();
    return f.kind == Frame::kPoint || f.kind == Frame::kRequest ? f.field : kNone;
  }

  void Record(std::string json_type, Want want) {
    // Only the first mismatch in document order is kept.
    if (!mismatch_) mismatch_ = Mismatch{CurrentField(), std::move(json_type), want};
  }

  bool Scalar(std::string json_type) {
    Want w = Expected();
    if (w != Want::kIgnore) Record(std::move(json_type), w);
    return true;
  }

  // Called only when Timestamp or Frequency is expected, which happens only inside point frames,
  // so points_.back() exists.
  bool Set(int64_t v) {
    PlainPoint& p = points_.back();
    (CurrentField() == kTimestamp ? p.timestamp : p.frequency) = v;
    return true;
  }
  // Called only when Value is expected in the numeric shape, also only inside a point frame.
  bool Set(double v) {
    points_.back().value = v;
    return true;
  }
  bool SetString(std::string s) {
    // Point fields can only be current in point frames and request fields only in request frames,
    // so points_.back() is touched only when a point is open.
    switch (CurrentField()) {
      case kMetric: points_.back().metric = std::move(s); break;
      case kEndpoint: points_.back().endpoint = std::move(s); break;
      case kTags: points_.back().tags = std::move(s); break;
      case kValue: points_.back().text_value = std::move(s); break;
      case kMetricType: points_.back().metric_type = std::move(s); break;
      case kSessionId: session_id = std::move(s); break;
      case kIp: ip = std::move(s); break;
      case kToken: token = std::move(s); break;
      default: break;
    }
    return true;
  }

  bool Push(Frame::Kind k) {
    // The limit counts every open array and object, skipped ones included.
    if (stack_.size() >= kMaxDepth) {
      syntax_error_ = fmt::format("JSON nested deeper than {} levels", kMaxDepth);
      return false;
    }
    stack_.push_back(Frame{k, kNone});
    return true;
  }
  bool Pop() {
    // Each end event matches a start that pushed a frame, since a failed Push stops the parse.
    stack_.pop_back();
    return true;
  }

  Shape shape_;
  std::vector<Frame> stack_;
  std::vector<PlainPoint> points_;
  std::optional<Mismatch> mismatch_;
  std::string syntax_error_;
};

// Text of a type mismatch for log lines.
std::string MismatchText(const Mismatch& m, Shape shape) {
  std::string where = std::string(NameOf(m.field));
  // In a request, point fields are prefixed; for example, a string Timestamp gives "cannot decode
  // JSON string into MetricValues.Timestamp of type int64".
  if (shape == Shape::kRequest && m.field != kNone && m.field <= kFrequency) {
    where = "MetricValues." + where;
  }
  // With no field, a wanted point means a bad list element, and anything else is the top-level
  // value.
  if (where.empty()) where = m.want == Want::kPoint ? "a point" : "the document";
  return fmt::format("cannot decode JSON {} into {} of type {}", m.json_type, where, WantText(m.want));
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t Utf8SeqLen(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  // C0 and C1 would only start overlong two-byte forms, so two-byte leads begin at C2.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  // Lead bytes above F4 would encode past U+10FFFF.
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  // Continuation bytes used as leads, C0, C1, and F5 to FF start no valid sequence.
  return 0;
}

// The body with every byte that is not part of valid UTF-8 replaced by U+FFFD (only inside
// strings does that keep a body decodable; elsewhere it stays a syntax error). Returns an
// empty optional when the body is valid as it is.
std::optional<std::string> RepairUtf8(std::string_view s) {
  size_t i = 0;
  // Scans the valid prefix first, so a valid body is returned without a copy.
  while (i < s.size()) {
    size_t n = Utf8SeqLen(s, i);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return std::nullopt;
  std::string out(s.substr(0, i));
  out.reserve(s.size() + 16);
  while (i < s.size()) {
    size_t n = Utf8SeqLen(s, i);
    if (n == 0) {
      // Each invalid byte gets its own replacement; for example, "a\xFF\xFEb" becomes "a", two
      // U+FFFD, then "b".
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

struct Decoded {
  bool ok = false;
  std::optional<Mismatch> mismatch;  // set when !ok and the body is valid JSON
  std::string error;                 // text of the failure
};

Decoded RunDecoder(Decoder& d, std::string_view body, Shape shape) {
  std::optional<std::string> repaired = RepairUtf8(body);
  std::string_view text = repaired ? std::string_view(*repaired) : body;
  Decoded out;
  // A syntax error wins: any mismatch recorded before it is not reported.
  if (!d.Run(text)) {
    out.error = d.syntax_error();
    return out;
  }
  if (d.mismatch()) {
    out.mismatch = d.mismatch();
    out.error = MismatchText(*d.mismatch(), shape);
    return out;
  }
  out.ok = true;
  return out;
}

// Moves the strings out of pts, so the points are usable only once; text_value is not carried
// over.
PushBatch ToBatch(std::vector<PlainPoint>& pts) {
  PushBatch b;
  b.Reserve(static_cast<int>(pts.size()));
  for (PlainPoint& p : pts) {
    ::vexolt::TransferRequest_MetricValue* m = b.Add();
    m->set_metric(std::move(p.metric));
    m->set_endpoint(std::move(p.endpoint));
    m->set_tags(std::move(p.tags));
    m->set_value(p.value);
    m->set_timestamp(p.timestamp);
    m->set_metrictype(std::move(p.metric_type));
    m->set_frequency(p.frequency);
  }
  return b;
}

PushStringBatch ToStringBatch(std::vector<PlainPoint>& pts) {
  PushStringBatch b;
  b.Reserve(static_cast<int>(pts.size()));
  // Only the text value is carried over; value, MetricType and Frequency are dropped.
  for (PlainPoint& p : pts) {
    auto* m = b.Add();
    m->set_metric(std::move(p.metric));
    m->set_endpoint(std::move(p.endpoint));
    m->set_tags(std::move(p.tags));
    m->set_value(std::move(p.text_value));
    m->set_timestamp(p.timestamp);
  }
  return b;
}

// Tags must hold no ':' and a first '=' that is neither the first nor the last character. "a=b"
// passes; "=b", "a=" and "a:b=c" fail.
bool TagsValid(std::string_view tags) {
  if (tags.find(':') != std::string_view::npos) return false;
  size_t eq = tags.find('=');
  return eq != std::string_view::npos && eq > 0 && eq + 1 < tags.size();
}

}  // namespace

// ---------------------------------------------------------------------------------------

UpdateBody DecodeUpdateBody(std::string_view body) {
  {
    Decoder numeric(Shape::kNumericPoints);
    Decoded r = RunDecoder(numeric, body, Shape::kNumericPoints);
    if (r.ok) return ToBatch(numeric.points());
    // Only a string in Value on the first mismatch justifies the text retry; any other failure is
    // kInvalid.
    if (!r.mismatch || r.mismatch->field != kValue || r.mismatch->json_type != "string") {
      return UpdateBodyError::kInvalid;
    }
  }
  Decoder text(Shape::kTextPoints);
  Decoded r = RunDecoder(text, body, Shape::kTextPoints);
  // For example, with Value 1 in one point and "up" in another, the numeric pass fails on "up" and
  // the text pass fails on 1, which gives kValueNotUnique.
  if (!r.ok) return UpdateBodyError::kValueNotUnique;
  return ToStringBatch(text.points());
}

absl::StatusOr<::vexolt::TransferRequest> DecodeTransferRequest(std::string_view body) {
  Decoder d(Shape::kRequest);
  Decoded r = RunDecoder(d, body, Shape::kRequest);
  // The error text is either the syntax error or the mismatch text.
  if (!r.ok) return absl::InvalidArgumentError(r.error);
  ::vexolt::TransferRequest req;
  req.set_sessionid(std::move(d.session_id));
  req.set_ip(std::move(d.ip));
  req.set_token(std::move(d.token));
  *req.mutable_metricvalues() = ToBatch(d.points());
  return req;
}

int ValidateUploadPoints(const ::vexolt::TransferRequest& req) {
  // Lowercase letters and digits in at least three segments, separated by '.' or '_':
  // "cpu.usage.idle" passes, "cpu.usage" fails.
  static const re2::RE2 kMetricName("^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$");
  // The first failing point and, within it, the first failing check decide the code.
  for (const auto& p : req.metricvalues()) {
    if (p.metric().empty() || p.endpoint().empty()) return kRetNullField;
    if (p.endpoint().find_first_of("\n|") != std::string::npos) return kRetEndpointChar;
    if (!re2::RE2::FullMatch(p.metric(), kMetricName)) return kRetMetricName;
    if (p.timestamp() < 1) return kRetTimestamp;
    if (!p.tags().empty() && !TagsValid(p.tags())) return kRetTags;
  }
  return 0;
}

// Codes without a case give an empty message.
std::string_view UploadMessage(int ret_code) {
  switch (ret_code) {
    case 0: return "ok";
    case kRetReadBody: return "Error data";
    case kRetFormat: return "Invalid data Format";
    case kRetNullField: return "metric or endpoint is null";
    case kRetEndpointChar: return "Endpoint contains invalid character, /n or |";
    case kRetMetricName: return "metric invalid";
    case kRetTimestamp: return "timestamp invalid, less than or equal zero";
    case kRetTags: return "tags invalid, not in a=b format";
    default: break;
  }
  return "";
}

}  // namespace vexolt::http
