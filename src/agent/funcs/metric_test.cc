/*
 * Tests the metric point helpers and their wire forms. It covers RoundOneDecimal on ties, signs
 * and non-finite values, and GaugeValue's rounding and tag joining. It checks the JSON writer's
 * field order, omissions and escaping, and both JSON readers. FromJson is compared with
 * FromJsonGeneral line by line, so the fast road never reads differently. Hand-built protobuf
 * bytes pin the field numbers of the point, the request and the responses.
 */
#include "agent/funcs/metric.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace vexolt::funcs {
namespace {

// Non-finite values have no JSON form and pass RoundOneDecimal unchanged.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A byte string from a literal, embedded NULs included.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
  // N counts the literal's terminating NUL, so N - 1 keeps every byte, embedded NULs included.
  return std::string(s, N - 1);
}

// Same bits: tells -0.0 from 0.0.
void ExpectSameDouble(double got, double want, const std::string& what) {
  // NaN never compares equal, so it is matched by kind.
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what;
    return;
  }
  EXPECT_EQ(got, want) << what;
  // EXPECT_EQ treats -0.0 and 0.0 as equal; the sign bit tells them apart.
  EXPECT_EQ(std::signbit(got), std::signbit(want)) << what;
}

// The cases turn on the exact stored binary value, not the decimal literal. Negatives keep their
// sign even when they round to zero. Values from 2^52 up, and non-finite ones, return as given.
TEST(RoundOneDecimalTest, PrintsTheStoredValueToOneDecimalAndReadsItBack) {
  const struct {
    double in, want;
  } cases[] = {
      {0.05, 0.1},      // stored slightly above 1/20
      {0.25, 0.2},      // exact tie goes to the even tenth
      {0.75, 0.8},      // exact tie goes to the even tenth
      {-1.25, -1.2},    // the same below zero
      {0.15, 0.1},      // stored slightly below
      {0.95, 0.9},      // stored slightly below
      {12.345, 12.3},   //
      {99.96, 100.0},   //
      {-0.05, -0.1},    // stored slightly below -1/20
      {-0.04, -0.0},    // negative zero
      {-1e-300, -0.0},  //
      {0.0, 0.0},       //
      {-0.0, -0.0},     //
      {2.5, 2.5},       //
      {4503599627370495.5, 4503599627370495.5},  // just below 2^52
      {1e16, 1e16},                              // whole numbers pass unchanged
      {1.7976931348623157e308, 1.7976931348623157e308},
      {kInf, kInf},
      {-kInf, -kInf},
      {kNaN, kNaN},
  };
  for (const auto& c : cases) ExpectSameDouble(RoundOneDecimal(c.in), c.want, std::to_string(c.in));
}

TEST(GaugeValueTest, BuildsAGaugeWithRoundedValueAndJoinedTags) {
  // 99.96 is rounded to 100.0 when the point is built.
  MetricValue mv = GaugeValue("sys.host.cpu.usage", 99.96, {});
  EXPECT_EQ(mv.metric(), "sys.host.cpu.usage");
  EXPECT_EQ(mv.value(), 100.0);
  EXPECT_EQ(mv.metrictype(), "gauge");
  EXPECT_EQ(mv.tags(), "");
  // Fields that GaugeValue does not set stay empty or zero.
  EXPECT_EQ(mv.endpoint(), "");
  EXPECT_EQ(mv.timestamp(), 0);
  EXPECT_EQ(mv.frequency(), 0);

  const struct {
    std::vector<std::string> tags;
    std::string want;
  } joins[] = {
      {{"a=1", "b=2"}, "a=1,b=2"},
      {{"device=sda,mount=/"}, "device=sda,mount=/"},
      {{"pid=1,process=init,user=root", "x=y"}, "pid=1,process=init,user=root,x=y"},
      {{"", "x"}, ",x"},  // elements are taken as they are
  };
  // Tags are joined with commas as given: an element that already holds commas stays whole, and an
  // empty first element leaves a leading comma.
  for (const auto& j : joins) EXPECT_EQ(GaugeValue("m", 1, j.tags).tags(), j.want);

  // NaN survives construction; only the JSON writer refuses it.
  EXPECT_TRUE(std::isnan(GaugeValue("m", kNaN, {}).value()));
  // NewMetricValue sets the type it is given instead of gauge.
  EXPECT_EQ(NewMetricValue("m", 0.25, "counter", {"a=1"}).metrictype(), "counter");
}

MetricValue FullPoint() {
  // 12.345 is already 12.3 in the point, which is why the JSON shows 12.3.
  MetricValue mv = GaugeValue("sys.host.cpu.usage", 12.345, {"cpu=cpu0"});
  mv.set_endpoint("10.0.0.1");
  mv.set_timestamp(1700000000);
  mv.set_frequency(10);
  return mv;
}

void ExpectSamePoint(const MetricValue& got, const MetricValue& want) {
  // Wire bytes compare every field at once; the debug strings explain a mismatch.
  EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString())
      << "got " << got.ShortDebugString() << " want " << want.ShortDebugString();
}

TEST(MetricJsonTest, WritesKeysInFieldOrderAndReadsBack) {
  const MetricValue mv = FullPoint();
  auto json = ToJson(mv);
  ASSERT_TRUE(json.ok());
  // Keys come out in field order whatever order the setters ran in.
  EXPECT_EQ(*json,
            R"({"Metric":"sys.host.cpu.usage","Endpoint":"10.0.0.1","Tags":"cpu=cpu0","Value":12.3,)"
            R"("Timestamp":1700000000,"MetricType":"gauge","Frequency":10})");
  auto back = FromJson(*json);
  ASSERT_TRUE(back.ok()) << back.status();
  ExpectSamePoint(*back, mv);
}

TEST(MetricJsonTest, ZeroFieldsAreLeftOutAndReadBackAsZero) {
  MetricValue mv = GaugeValue("m", 0, {});
  mv.set_timestamp(1);
  // Value 0 and the empty Endpoint and Tags are left out; reading back fills them with zero
  // values.
  EXPECT_EQ(*ToJson(mv), R"({"Metric":"m","Timestamp":1,"MetricType":"gauge"})");
  ExpectSamePoint(*FromJson(*ToJson(mv)), mv);

  // With no fields the writer still closes a bare pair of braces.
  EXPECT_EQ(*ToJson(MetricValue()), "{}");
  MetricValue neg_zero;
  neg_zero.set_value(-0.0);
  // -0.0 compares equal to 0, so its Value is left out and the sign does not survive.
  EXPECT_EQ(*ToJson(neg_zero), "{}");
}

TEST(MetricJsonTest, EscapesTextAndAlwaysWritesValidUtf8) {
  MetricValue mv;
  mv.set_metric("a<b>&c\"d\\e\nf\tg\x01h\x1f");
  mv.set_tags("caf\xc3\xa9,\xe4\xb8\xad,\xf0\x9f\x98\x80,\xe2\x80\xa8\xe2\x80\xa9");
  // Multibyte characters pass through raw, but U+2028 and U+2029 are written as escapes, like <, >
  // and &.
  EXPECT_EQ(*ToJson(mv),
            R"({"Metric":"a\u003cb\u003e\u0026c\"d\\e\nf\tg\u0001h\u001f",)"
            "\"Tags\":\"caf\xc3\xa9,\xe4\xb8\xad,\xf0\x9f\x98\x80,\\u2028\\u2029\"}");
  ExpectSamePoint(*FromJson(*ToJson(mv)), mv);

  // Bytes that are not UTF-8 (a cut sequence, a stray continuation byte, an overlong form,
  // a surrogate) become U+FFFD, so the line still reads back.
  MetricValue bad;
  // Each byte that does not start a valid sequence gets its own U+FFFD, so a cut three-byte prefix
  // yields two replacements and a three-byte surrogate yields three.
  bad.set_tags("x\xe4\xb8" "y\x80\xc0\xaf" "z\xed\xa0\x80");
  auto json = ToJson(bad);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"Tags":"x\ufffd\ufffdy\ufffd\ufffd\ufffdz\ufffd\ufffd\ufffd"})");
  auto back = FromJson(*json);
  ASSERT_TRUE(back.ok()) << back.status();
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  EXPECT_EQ(back->tags(), "x" + r + r + "y" + r + r + r + "z" + r + r + r);
}

TEST(MetricJsonTest, NonFiniteValuesHaveNoJsonForm) {
  for (double v : {kNaN, kInf, -kInf}) {
    MetricValue mv = FullPoint();
    mv.set_value(v);
    EXPECT_FALSE(ToJson(mv).ok()) << v;
    // AppendJson checks the value before writing anything, so the buffer's existing content is
    // kept.
    std::string buf = "kept";
    EXPECT_FALSE(AppendJson(mv, &buf).ok());
    EXPECT_EQ(buf, "kept");
  }
}

TEST(MetricJsonTest, NumbersReadBackExactly) {
  // The writer uses the shortest text that reads back the same, so subnormals and the largest
  // doubles survive the round trip.
  for (double v : {0.1, 100.0, -12.3, 1e21, 1e-7, 123456789.123, 5e-324, 2.2250738585072014e-308,
                   1.7976931348623157e308, -1.7976931348623157e308, 9007199254740993.0}) {
    MetricValue mv;
    mv.set_value(v);
    auto back = FromJson(*ToJson(mv));
    ASSERT_TRUE(back.ok()) << *ToJson(mv);
    EXPECT_EQ(back->value(), v) << *ToJson(mv);
  }
  // The 19-digit extremes exceed the fast road's 18-digit limit and reach the general reader; -1
  // stays on the fast road.
  for (int64_t t : {std::numeric_limits<int64_t>::min(), int64_t{-1}, std::numeric_limits<int64_t>::max()}) {
    MetricValue mv;
    mv.set_timestamp(t);
    mv.set_frequency(t);
    ExpectSamePoint(*FromJson(*ToJson(mv)), mv);
  }
}

TEST(MetricJsonTest, ReadsKeysInAnyCaseIgnoresUnknownAndNull) {
  // The surrounding spaces and lowercase keys send this line to the general reader; keys inside
  // the unknown object sit below the point's depth and are ignored.
  auto mv = FromJson(R"( {"metric":"m","VALUE":1.5,"tAgS":"a=1","TIMESTAMP":5,"metrictype":"gauge",)"
                     R"("FreQuency":10,"unknown":{"Metric":"no","x":[1,{"Value":"no"}]},"Endpoint":null,)"
                     R"("Other":"x"} )");
  ASSERT_TRUE(mv.ok()) << mv.status();
  EXPECT_EQ(mv->metric(), "m");
  EXPECT_EQ(mv->value(), 1.5);
  EXPECT_EQ(mv->tags(), "a=1");
  EXPECT_EQ(mv->timestamp(), 5);
  EXPECT_EQ(mv->metrictype(), "gauge");
  EXPECT_EQ(mv->frequency(), 10);
  // A null Endpoint leaves the field empty instead of failing.
  EXPECT_EQ(mv->endpoint(), "");

  auto nulls = FromJson(R"({"Metric":null,"Value":null,"Timestamp":null,"Tags":null})");
  ASSERT_TRUE(nulls.ok());
  // null for a known key of any kind is accepted and leaves the field unset.
  ExpectSamePoint(*nulls, MetricValue());
  auto ints = FromJson(R"({"Value":-3,"Timestamp":-7})");
  ASSERT_TRUE(ints.ok());
  // An integer Value is stored as a double, and a negative Timestamp is accepted.
  EXPECT_EQ(ints->value(), -3.0);
  EXPECT_EQ(ints->timestamp(), -7);
  EXPECT_EQ(FromJson(R"({"Value":1,"value":2})")->value(), 2.0);  // the later key wins

  // Deep nesting under an unknown key is skipped without trouble.
  const std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"Metric\":\"m\"}";
  // Only the reader's depth counter moves while the brackets are skipped, and the Metric after
  // them is read at depth 1 again.
  auto skipped = FromJson(deep);
  ASSERT_TRUE(skipped.ok()) << skipped.status();
  EXPECT_EQ(skipped->metric(), "m");
}

// Spool lines take a fast road; every line must read exactly as the general reader reads it,
// whether the fast road takes it or hands it over.
TEST(MetricJsonTest, FastRoadReadsEveryLineAsTheGeneralReader) {
  // Lines on both sides of every fast-road check: exact spellings, 18 versus 19 digits, leading
  // zeros, bare signs, white space, escapes, invalid UTF-8, trailing text and truncation.
  const std::string lines[] = {
      R"({"Metric":"cpu.idle","Endpoint":"10.0.0.1","Tags":"core=0,x=y","Value":99.5,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60})",
      R"({})", R"({"Metric":"m"})", R"({"Value":-0})", R"({"Value":-0.0})", R"({"Value":0})", R"({"Value":3})",
      R"({"Value":1e308})", R"({"Value":1e309})", R"({"Value":-1.5E-7})", R"({"Value":4.9e-324})",
      R"({"Value":1e-400})", R"({"Value":123456789012345678})", R"({"Value":1234567890123456789})",
      R"({"Value":99999999999999999999})", R"({"Value":01})", R"({"Value":1.})", R"({"Value":.5})",
      R"({"Value":+1})", R"({"Value":1e})", R"({"Value":-})", R"({"Value":"1"})", R"({"Value":null})",
      R"({"Value":nan})", R"({"Value":inf})", R"({"Value":true})",
      R"({"Timestamp":9223372036854775807})", R"({"Timestamp":-9223372036854775808})",
      R"({"Timestamp":9223372036854775808})", R"({"Timestamp":1.0})", R"({"Timestamp":1e3})",
      R"({"Frequency":-60})", R"({"Metric":"a","Metric":"b"})", R"({"metric":"lower"})",
      R"({"Metric":"esc\u003c\"\\"})", R"({"Metric":"tab	in"})", "{\"Metric\":\"caf\xc3\xa9\"}",
      "{\"Metric\":\"bad\xc3\"}", "{\"Metric\":\"bad\xff\"}", "{\"Metric\":\"\xed\xa0\x80\"}",
      R"({"Metric":"m",})", R"({"Metric":"m"} )", R"( {"Metric":"m"})", R"({"Metric" :"m"})",
      R"({"Metric":"m"}x)", R"({"Metric":"m"}})", R"({"Metric":"m")", R"({"Metric":)", R"({"Metric")",
      R"({"Other":"x","Metric":"m"})", R"({"Tags":["a"]})", R"({"Metric":"unterminated})", "{\"Metric\":\"nul\0\"}",
      R"([])", R"("x")", R"(5)", "", "{", "}", R"({"Metric":"m"}{"Metric":"n"})",
  };
  for (const std::string& line : lines) {
    auto fast = FromJson(line);
    auto general = FromJsonGeneral(line);
    // Success must agree even when the fast road refuses a line, since a refusal only hands the
    // line over.
    ASSERT_EQ(fast.ok(), general.ok()) << line;
    if (!fast.ok()) continue;
    EXPECT_EQ(fast->SerializeAsString(), general->SerializeAsString()) << line;
    // The sign of Value is compared on its own as well, for the negative-zero lines.
    EXPECT_EQ(std::signbit(fast->value()), std::signbit(general->value())) << line;
  }
  // And what the writer writes always reads back the same on both roads.
  MetricValue mv = GaugeValue("disk.used", 12.5, {"mount=/", "dev=\"sda\"", "\xe2\x80\xa8"});
  mv.set_endpoint("host<1>&");
  mv.set_timestamp(-5);
  mv.set_frequency(10);
  const std::string written = *ToJson(mv);
  ExpectSamePoint(*FromJson(written), mv);
  ExpectSamePoint(*FromJsonGeneral(written), mv);
}

TEST(MetricJsonTest, RefusesWhatIsNotAPoint) {
  // Every entry must fail with a message: wrong kinds, values outside double or int64 range,
  // control characters and NULs in strings, trailing text, and 100000 unclosed brackets.
  const std::vector<std::string> bad_inputs = {
           "", "   ", "garbage", "null", "1", "\"text\"", "[]", "[{\"Metric\":\"m\"}]", "{", "{\"Metric\":}",
           "{\"Metric\":\"m\"} {}", "{\"Metric\":\"m\",}", "{\"Metric\":1}", "{\"Tags\":true}", "{\"Metric\":{}}",
           "{\"Tags\":[\"a\"]}", "{\"Value\":\"1.5\"}", "{\"Value\":false}", "{\"Value\":[]}", "{\"Value\":1e400}",
           "{\"Value\":-1e400}", "{\"Timestamp\":1.5}", "{\"Timestamp\":1e3}", "{\"Timestamp\":\"5\"}",
           "{\"Frequency\":9223372036854775808}", "{\"Frequency\":-9223372036854775809}",
           "{\"Metric\":\"\xff\"}", "{\"Metric\":\"a\nb\"}", Bytes("{\"Metric\":\"a\0\"}"),
           std::string(100000, '['), "{\"x\":" + std::string(100000, '['),
  };
  for (const std::string& bad : bad_inputs) {
    auto mv = FromJson(bad);
    EXPECT_FALSE(mv.ok()) << bad.substr(0, 60);
    if (!mv.ok()) {
      EXPECT_FALSE(mv.status().message().empty());
    }
  }
}

// Hand-checked proto3 bytes: tag = field number << 3 | wire type.
TEST(WireTest, PointEncodingUsesFieldNumbersFourToTen) {
  MetricValue mv;
  mv.set_metric("m");
  mv.set_endpoint("e");
  mv.set_tags("t");
  mv.set_value(1.5);  // 0x3FF8000000000000, little endian
  mv.set_timestamp(1);
  mv.set_metrictype("g");
  mv.set_frequency(10);
  // Fields are written in field-number order, each as a tag byte followed by its length or value.
  EXPECT_EQ(mv.SerializeAsString(), Bytes("\x22\x01m"
                                          "\x2a\x01"
                                          "e"
                                          "\x32\x01t"
                                          "\x39\x00\x00\x00\x00\x00\x00\xf8\x3f"
                                          "\x40\x01"
                                          "\x4a\x01g"
                                          "\x50\x0a"));

  MetricValue plain;  // zero Value and empty Tags: no fields 6 and 7
  plain.set_metric("m");
  plain.set_timestamp(1);
  // A plain std::string is enough here because these bytes hold no NUL, unlike the ones built with
  // Bytes.
  EXPECT_EQ(plain.SerializeAsString(), std::string("\x22\x01m\x40\x01"));

  vexolt::TransferRequest req;
  req.set_sessionid("s");
  req.set_ip("i");
  *req.add_metricvalues() = plain;
  req.set_token("k");
  // The point is nested as one length-delimited field of the request, with its bytes unchanged
  // from plain's.
  EXPECT_EQ(req.SerializeAsString(), std::string("\x0a\x01s\x12\x01i\x1a\x05\x22\x01m\x40\x01\x22\x01k"));
}

TEST(WireTest, TransferResponseWithoutInvalidAndWithUnknownFields) {
  vexolt::TransferResponse resp;
  resp.set_total(3);
  resp.set_latency(5);
  resp.set_message("ok");
  resp.set_sessionid("s");
  EXPECT_EQ(resp.SerializeAsString(), std::string("\x58\x03\x68\x05\x72\x02ok\x7a\x01s"));  // no 0x60

  // Field 99 (varint), field 20 (bytes) and a 64-bit field 30 are unknown and skipped.
  vexolt::TransferResponse got;
  ASSERT_TRUE(got.ParseFromString(
      Bytes("\x98\x06\x01\x58\x04\xa2\x01\x02xx\xf1\x01\x01\x02\x03\x04\x05\x06\x07\x08\x72\x02ok")));
  // The known fields are read past the unknown ones, and invalid, absent from the bytes, reads as
  // 0.
  EXPECT_EQ(got.total(), 4);
  EXPECT_EQ(got.invalid(), 0);
  EXPECT_EQ(got.message(), "ok");

  vexolt::HeartbeatAliveResponse hb;
  // Only ip, count and timestamp are checked from the parsed heartbeat.
  ASSERT_TRUE(hb.ParseFromString(std::string("\x0a\x01i\x10\x07\x18\x09\x20\x01\x2a\x01z")));
  EXPECT_EQ(hb.ip(), "i");
  EXPECT_EQ(hb.count(), 7);
  EXPECT_EQ(hb.timestamp(), 9);
}

}  // namespace
}  // namespace vexolt::funcs
