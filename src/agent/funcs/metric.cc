#include "agent/funcs/metric.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/toolkits/sys/text.h"

namespace vexolt::funcs {
namespace {

// ---- writing ----------------------------------------------------------------------

// Length of the valid UTF-8 sequence at s[0] (2..4), or 0 when it is not valid (stray
// continuation byte, overlong form, surrogate, beyond U+10FFFF, truncated).
size_t Utf8SeqLen(const unsigned char* s, size_t n) {
  const unsigned char c = s[0];
  auto cont = [&](size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && s[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && s[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && s[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && s[1] > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Appends s as a JSON string. Besides what JSON requires, "<", ">", "&", U+2028 and U+2029
// are escaped, and bytes that are not valid UTF-8 become U+FFFD, so the text always reads
// back (a JSON reader refuses invalid UTF-8).
void AppendJsonString(std::string_view s, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out->push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t len = Utf8SeqLen(p + i, n - i);
      const bool line_sep = len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9);
      if (len != 0 && !line_sep) {
        i += len;
        continue;
      }
      out->append(s.data() + run, i - run);
      if (len == 0) {
        out->append("\\ufffd");
        i += 1;
      } else {
        out->append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      }
      run = i;
      continue;
    }
    out->append(s.data() + run, i - run);
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out->append(esc, sizeof esc);
      }
    }
    run = ++i;
  }
  out->append(s.data() + run, n - run);
  out->push_back('"');
}

void AppendKey(std::string_view key, bool* first, std::string* out) {
  out->append(*first ? "{\"" : ",\"");
  *first = false;
  out->append(key);
  out->append("\":");
}

void AppendStringField(std::string_view key, const std::string& value, bool* first, std::string* out) {
  if (value.empty()) return;
  AppendKey(key, first, out);
  AppendJsonString(value, out);
}

void AppendIntField(std::string_view key, int64_t value, bool* first, std::string* out) {
  if (value == 0) return;
  AppendKey(key, first, out);
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out->append(buf, r.ptr);
}

// ---- reading ----------------------------------------------------------------------

enum class Field { kNone, kMetric, kEndpoint, kTags, kValue, kTimestamp, kMetricType, kFrequency };

constexpr std::string_view kFieldNames[] = {"", "Metric", "Endpoint", "Tags", "Value", "Timestamp", "MetricType",
                                            "Frequency"};

Field MatchField(std::string_view key) {
  for (int f = 1; f < static_cast<int>(std::size(kFieldNames)); ++f) {
    if (sys::EqualsIgnoreCase(key, kFieldNames[f])) return static_cast<Field>(f);
  }
  return Field::kNone;
}

// Event handler that fills a point straight from the parser's events: values of unknown
// keys are skipped without being built, a known key with a value of the wrong kind ends the
// parse with an error. A later duplicate key overwrites an earlier one.
class PointReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit PointReader(MetricValue* mv) : mv_(mv) {}
  const std::string& error() const { return error_; }

  bool null() override { return Scalar("null", [] { return true; }); }
  bool boolean(bool) override { return Scalar("a boolean", [] { return false; }); }
  bool number_integer(number_integer_t v) override { return Integer(v, true); }
  bool number_unsigned(number_unsigned_t v) override {
    return Integer(static_cast<int64_t>(v), v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()),
                   static_cast<double>(v));
  }
  bool number_float(number_float_t v, const string_t&) override {
    return Scalar("a number with a fraction or exponent", [&] {
      if (field_ != Field::kValue) return false;
      if (!std::isfinite(v)) return Fail("field \"Value\": number out of range");
      mv_->set_value(v);
      return true;
    });
  }
  bool string(string_t& v) override {
    return Scalar("a string", [&] {
      switch (field_) {
        case Field::kMetric: mv_->set_metric(std::move(v)); return true;
        case Field::kEndpoint: mv_->set_endpoint(std::move(v)); return true;
        case Field::kTags: mv_->set_tags(std::move(v)); return true;
        case Field::kMetricType: mv_->set_metrictype(std::move(v)); return true;
        default: return false;
      }
    });
  }
  bool binary(binary_t&) override { return Fail("unexpected binary value"); }

  bool start_object(std::size_t) override { return Open("an object"); }
  bool start_array(std::size_t) override { return Open("an array"); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) field_ = MatchField(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return Fail(ex.what());
  }

 private:
  // A scalar value: the whole document (refused), inside skipped content (ignored), or the
  // value of a key of the point (apply(), which returns false for a kind the field refuses).
  template <class Apply>
  bool Scalar(std::string_view kind, Apply apply) {
    if (depth_ == 0) return Fail("a metric point must be a JSON object");
    if (depth_ > 1 || field_ == Field::kNone) return true;
    if (kind == "null") return true;  // leaves the field as it is
    if (apply()) return true;
    if (!error_.empty()) return false;
    return Fail(fmt::format("field \"{}\": {} is not {}", kFieldNames[static_cast<int>(field_)], kind,
                            Expected(field_)));
  }

  bool Integer(int64_t v, bool fits, double as_double = 0) {
    return Scalar("an integer", [&] {
      switch (field_) {
        case Field::kValue:
          mv_->set_value(fits ? static_cast<double>(v) : as_double);
          return true;
        case Field::kTimestamp:
        case Field::kFrequency:
          if (!fits) {
            return Fail(fmt::format("field \"{}\": number out of range", kFieldNames[static_cast<int>(field_)]));
          }
          field_ == Field::kTimestamp ? mv_->set_timestamp(v) : mv_->set_frequency(v);
          return true;
        default:
          return false;
      }
    });
  }

  bool Open(std::string_view kind) {
    if (depth_ == 0 && kind != "an object") return Fail("a metric point must be a JSON object");
    if (depth_ == 1 && field_ != Field::kNone) {
      return Fail(fmt::format("field \"{}\": {} is not {}", kFieldNames[static_cast<int>(field_)], kind,
                              Expected(field_)));
    }
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    if (depth_ == 1) field_ = Field::kNone;
    return true;
  }

  static std::string_view Expected(Field f) {
    switch (f) {
      case Field::kValue: return "a number";
      case Field::kTimestamp:
      case Field::kFrequency: return "an integer";
      default: return "a string";
    }
  }

  bool Fail(std::string_view msg) {
    if (error_.empty()) error_ = std::string(msg);
    return false;
  }

  MetricValue* mv_;
  int depth_ = 0;
  Field field_ = Field::kNone;
  std::string error_;
};


// ---- reading the agent's own form quickly -------------------------------------------
//
// Spool files hold what AppendJson wrote: compact, keys spelt exactly, strings mostly
// without escapes. This reader takes only such lines and answers "not mine" for anything
// else (white space, escapes, other spellings, null, numbers outside plain JSON syntax,
// invalid UTF-8...), which then goes to the full reader. What it accepts, the full reader
// would read to the same point.
class OwnFormReader {
 public:
  explicit OwnFormReader(std::string_view s) : s_(s) {}

  bool Read(MetricValue* mv) {
    const size_t n = s_.size();
    if (n < 2 || s_[0] != '{' || s_[n - 1] != '}') return false;
    i_ = 1;
    if (n == 2) return true;
    for (;;) {
      std::string_view key;
      if (!String(&key) || !Take(':')) return false;
      const Field field = ExactField(key);
      switch (field) {
        case Field::kMetric:
        case Field::kEndpoint:
        case Field::kTags:
        case Field::kMetricType: {
          std::string_view text;
          if (!String(&text)) return false;
          std::string* to = field == Field::kMetric     ? mv->mutable_metric()
                            : field == Field::kEndpoint ? mv->mutable_endpoint()
                            : field == Field::kTags     ? mv->mutable_tags()
                                                        : mv->mutable_metrictype();
          to->assign(text.data(), text.size());
          break;
        }
        case Field::kValue: {
          double v = 0;
          if (!Number(&v)) return false;
          mv->set_value(v);
          break;
        }
        case Field::kTimestamp:
        case Field::kFrequency: {
          int64_t v = 0;
          if (!Integer(&v)) return false;
          field == Field::kTimestamp ? mv->set_timestamp(v) : mv->set_frequency(v);
          break;
        }
        default:
          return false;
      }
      if (Take(',')) continue;
      return i_ == n - 1;  // the closing brace, and nothing after it
    }
  }

 private:
  static Field ExactField(std::string_view key) {
    for (int f = 1; f < static_cast<int>(std::size(kFieldNames)); ++f) {
      if (key == kFieldNames[f]) return static_cast<Field>(f);
    }
    return Field::kNone;
  }

  bool Take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  // A string without escapes or control characters, in valid UTF-8.
  bool String(std::string_view* out) {
    if (!Take('"')) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    const size_t start = i_;
    while (i_ < s_.size()) {
      const unsigned char c = p[i_];
      if (c == '"') {
        *out = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c < 0x20 || c == '\\') return false;
      if (c < 0x80) {
        ++i_;
        continue;
      }
      const size_t len = Utf8SeqLen(p + i_, s_.size() - i_);
      if (len == 0) return false;
      i_ += len;
    }
    return false;
  }

  bool Digits() {
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  // A number in JSON syntax; *integer tells whether it has neither fraction nor exponent.
  bool NumberToken(std::string_view* token, bool* integer) {
    const size_t start = i_;
    Take('-');
    if (Take('0')) {
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return false;  // leading zero
    } else if (!Digits()) {
      return false;
    }
    *integer = true;
    if (Take('.')) {
      *integer = false;
      if (!Digits()) return false;
    }
    if (Take('e') || Take('E')) {
      *integer = false;
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    *token = s_.substr(start, i_ - start);
    return true;
  }

  // Integers of up to 18 digits always fit in 64 bits; longer ones go to the full reader.
  static bool SmallInteger(std::string_view token, int64_t* v) {
    const size_t digits = token.size() - (token.front() == '-' ? 1 : 0);
    if (digits > 18) return false;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), *v);
    return ec == std::errc() && end == token.data() + token.size();
  }

  bool Integer(int64_t* v) {
    std::string_view token;
    bool integer = false;
    return NumberToken(&token, &integer) && integer && SmallInteger(token, v);
  }

  bool Number(double* v) {
    std::string_view token;
    bool integer = false;
    if (!NumberToken(&token, &integer)) return false;
    if (integer) {
      int64_t whole = 0;
      if (!SmallInteger(token, &whole)) return false;
      *v = static_cast<double>(whole);
      return true;
    }
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), *v);
    return ec == std::errc() && end == token.data() + token.size() && std::isfinite(*v);
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

double RoundOneDecimal(double v) {
  // From 2^52 on every double is a whole number, so it already has one decimal.
  if (!std::isfinite(v) || std::fabs(v) >= 0x1p52) return v;
  char buf[32];  // at most 16 integer digits, sign, point and one decimal
  const auto printed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  double out = v;
  std::from_chars(buf, printed.ptr, out);
  return out;
}

MetricValue NewMetricValue(std::string_view metric, double value, std::string_view type,
                           const std::vector<std::string>& tags) {
  MetricValue mv;
  mv.set_metric(std::string(metric));
  mv.set_value(RoundOneDecimal(value));
  mv.set_metrictype(std::string(type));
  if (!tags.empty()) {
    size_t len = tags.size() - 1;
    for (const std::string& t : tags) len += t.size();
    std::string joined;
    joined.reserve(len);
    for (size_t i = 0; i < tags.size(); ++i) {
      if (i != 0) joined.push_back(',');
      joined.append(tags[i]);
    }
    mv.set_tags(std::move(joined));
  }
  return mv;
}

MetricValue GaugeValue(std::string_view metric, double value, const std::vector<std::string>& tags) {
  return NewMetricValue(metric, value, "gauge", tags);
}

absl::Status AppendJson(const MetricValue& mv, std::string* out) {
  const double value = mv.value();
  if (!std::isfinite(value)) {
    return absl::InvalidArgumentError(fmt::format("json: unsupported value: {}", value));
  }
  bool first = true;
  const size_t start = out->size();
  AppendStringField("Metric", mv.metric(), &first, out);
  AppendStringField("Endpoint", mv.endpoint(), &first, out);
  AppendStringField("Tags", mv.tags(), &first, out);
  if (value != 0) {
    AppendKey("Value", &first, out);
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);  // shortest text that reads back the same
    out->append(buf, r.ptr);
  }
  AppendIntField("Timestamp", mv.timestamp(), &first, out);
  AppendStringField("MetricType", mv.metrictype(), &first, out);
  AppendIntField("Frequency", mv.frequency(), &first, out);
  if (out->size() == start) out->push_back('{');
  out->push_back('}');
  return absl::OkStatus();
}

absl::StatusOr<std::string> ToJson(const MetricValue& mv) {
  std::string out;
  out.reserve(64 + mv.metric().size() + mv.endpoint().size() + mv.tags().size() + mv.metrictype().size());
  if (absl::Status st = AppendJson(mv, &out); !st.ok()) return st;
  return out;
}

absl::StatusOr<MetricValue> FromJson(std::string_view json) {
  MetricValue mv;
  // Spool lines are short; an unusually long one (a point too large for any request) is
  // rare enough to go the general way.
  constexpr size_t kFastLineLimit = 64 << 10;
  if (json.size() <= kFastLineLimit && OwnFormReader(json).Read(&mv)) return mv;
  return FromJsonGeneral(json);
}

absl::StatusOr<MetricValue> FromJsonGeneral(std::string_view json) {
  MetricValue mv;
  PointReader reader(&mv);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(json.begin(), json.end(), &reader);
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(fmt::format("json: {}", e.what()));
  }
  if (!ok) {
    return absl::InvalidArgumentError(reader.error().empty() ? std::string("json: invalid metric point")
                                                             : reader.error());
  }
  return mv;
}

}  // namespace vexolt::funcs
