/*
 * Checks the renderers of render.h against exact expected text. The request text form must parse
 * back to the request minus its token and match the protobuf library's single-line form. Every
 * byte value must be escaped as a plain C escaper would do it. The JSON renderers must keep fixed
 * key orders and escape '<', '>' and '&'. It also checks that fmt calls a Lazy operand once, and
 * that NewUUID gives distinct version-4 ids.
 */
#include "agent/grpc/render.h"

#include <set>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "agent/grpc/uuid.h"

namespace vexolt::grpc {
namespace {

::vexolt::TransferRequest SampleRequest() {
  ::vexolt::TransferRequest req;
  req.set_sessionid("6b1f0c1e-8d0a-4c8e-9a51-3f2f1f0c2d11");
  req.set_ip("127.0.0.2");
  req.set_token("5038264719");
  auto* a = req.add_metricvalues();
  a->set_metric("sys.host.cpu.usage");
  a->set_endpoint("127.0.0.2");
  a->set_tags("cpu=cpu0");
  a->set_value(12.5);
  a->set_timestamp(1700000000);
  a->set_metrictype("gauge");
  a->set_frequency(10);
  auto* b = req.add_metricvalues();  // zero value, empty tags, awkward text
  // Holds a quote, a backslash, a newline, the three JSON-escaped characters and a control byte,
  // so both the simple escapes and the octal path are exercised. Value and Tags stay unset and
  // must be left out.
  b->set_metric("m\"q\\\n<&>\x01");
  b->set_endpoint("127.0.0.2");
  b->set_timestamp(1);
  req.add_metricvalues();  // an empty point
  return req;
}

TEST(RenderTest, RequestTextParsesBackWithoutToken) {
  const auto req = SampleRequest();
  const std::string text = TransferRequestText(req);
  EXPECT_EQ(text.find("5038264719"), std::string::npos);
  EXPECT_EQ(text.find("Token"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Same text whatever precedes it in the buffer.
  std::string appended = "body: ";
  // Only the new text is appended; the existing prefix stays untouched.
  AppendTransferRequestText(req, &appended);
  EXPECT_EQ(appended, "body: " + text);

  ::vexolt::TransferRequest back;
  // Parsing back and comparing serialised bytes with a token-cleared copy shows no field was lost
  // or altered by the escaping.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &back)) << text;
  auto expected = req;
  expected.clear_token();
  EXPECT_EQ(back.SerializeAsString(), expected.SerializeAsString()) << text;
  // The library's own single-line form of the copy without token reads the same.
  EXPECT_EQ(text, expected.ShortDebugString());
  // 12.5 appears in shortest form and the point's nested message closes with " }".
  EXPECT_NE(text.find("Value: 12.5 Timestamp: 1700000000 MetricType: \"gauge\" Frequency: 10 }"),
            std::string::npos);
  // The all-default third point still appears, as an empty nested message.
  EXPECT_NE(text.find("MetricValues { }"), std::string::npos);
}

TEST(RenderTest, RequestTextKeepsUtf8Readable) {
  ::vexolt::TransferRequest req;
  // A multi-byte UTF-8 sequence must come out as raw bytes, not octal escapes, and still parse
  // back.
  req.add_metricvalues()->set_tags("name=\xe4\xb8\xad");
  const std::string text = TransferRequestText(req);
  EXPECT_EQ(text, "MetricValues { Tags: \"name=\xe4\xb8\xad\" }");
  ::vexolt::TransferRequest back;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &back));
  EXPECT_EQ(back.metricvalues(0).tags(), req.metricvalues(0).tags());
}

// Every byte value at every position of a 16-byte text is escaped as a byte-by-byte C
// escaper does it.
TEST(RenderTest, RequestTextEscapesEveryByteWherever) {
  // Byte-at-a-time C escaper: named escapes for newline, carriage return and tab, and a backslash
  // before quotes and backslash. Other controls and DEL get three-digit octal; bytes from 0x80 up
  // stay unchanged.
  auto reference = [](const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c == '"' || c == '\'' || c == '\\') out += std::string("\\") + static_cast<char>(c);
      else if (c < 0x20 || c == 0x7f) out += fmt::format("\\{:03o}", c);
      else out += static_cast<char>(c);
    }
    return out + "\"";
  };
  for (int c = 0; c < 256; ++c) {
    // The 17 positions put the byte in the first 8-byte chunk (0-7), the second (8-15) or the
    // one-byte tail (16). This covers both the chunk path and the tail loop of PutQuoted.
    for (int pos = 0; pos < 17; ++pos) {
      std::string s(17, 'a');
      s[pos] = static_cast<char>(c);
      ::vexolt::TransferRequest req;
      req.add_metricvalues()->set_metric(s);
      ASSERT_EQ(TransferRequestText(req), "MetricValues { Metric: " + reference(s) + " }") << c << "@" << pos;
    }
  }
}

TEST(RenderTest, StringRequestJson) {
  ::vexolt::TransferStringRequest req;
  req.set_sessionid("s<1>");
  req.set_ip("127.0.0.2");
  req.set_token("5038264719");
  // With no points, metricvalues is still an empty array, and the token is absent.
  EXPECT_EQ(formatTransferStringRequest(req),
            R"({"sessionid":"s\u003c1\u003e","ip":"127.0.0.2","metricvalues":[]})");
  auto* p = req.add_metricvalues();
  p->set_metric("a&b");
  p->set_value("ok \"1\"");
  p->set_timestamp(7);
  req.add_metricvalues();
  // Unset fields of a point appear as empty strings and 0.
  EXPECT_EQ(formatTransferStringRequest(req),
            R"({"sessionid":"s\u003c1\u003e","ip":"127.0.0.2","metricvalues":[)"
            R"({"metric":"a\u0026b","endpoint":"","tags":"","value":"ok \"1\"","timestamp":7},)"
            R"({"metric":"","endpoint":"","tags":"","value":"","timestamp":0}]})");
}

TEST(RenderTest, ResponseAndHeartbeatJson) {
  ::vexolt::TransferResponse r;
  // A default response still carries every key.
  EXPECT_EQ(TransferResponseJson(r), R"({"Total":0,"Invalid":0,"Latency":0,"Message":"","SessionId":""})");
  r.set_total(5);
  r.set_invalid(2);
  r.set_latency(-3);
  r.set_message("bad \xff <x>");  // invalid UTF-8 from the upstream must not break the line
  r.set_sessionid("id");
  EXPECT_EQ(TransferResponseJson(r),
            "{\"Total\":5,\"Invalid\":2,\"Latency\":-3,\"Message\":\"bad \xef\xbf\xbd \\u003cx\\u003e\","
            "\"SessionId\":\"id\"}");
  ::vexolt::TransferStringResponse sr;
  sr.set_total(1);
  EXPECT_EQ(TransferStringResponseJson(sr),
            R"({"Total":1,"Invalid":0,"Latency":0,"Message":"","SessionId":""})");

  ::vexolt::HeartbeatAliveRequest hq;
  // A request with nothing set renders as an empty object.
  EXPECT_EQ(HeartbeatAliveRequestJson(hq), "{}");
  hq.set_ip("127.0.0.2");
  hq.set_count(3);
  // The unset SessionId and TimeStamp are left out.
  EXPECT_EQ(HeartbeatAliveRequestJson(hq), R"({"Ip":"127.0.0.2","Count":3})");
  hq.set_sessionid("u");
  hq.set_timestamp(1700000000);
  // Keys follow the renderer's fixed order, not the order in which the fields were set.
  EXPECT_EQ(HeartbeatAliveRequestJson(hq),
            R"({"Ip":"127.0.0.2","SessionId":"u","TimeStamp":1700000000,"Count":3})");

  ::vexolt::HeartbeatAliveResponse hr;
  // A default heartbeat response keeps all three keys.
  EXPECT_EQ(HeartbeatAliveResponseJson(hr), R"({"Ip":"","Count":0,"TimeStamp":0})");
  hr.set_ip("127.0.0.1");
  hr.set_count(9);
  hr.set_timestamp(11);
  EXPECT_EQ(HeartbeatAliveResponseJson(hr), R"({"Ip":"127.0.0.1","Count":9,"TimeStamp":11})");
}

TEST(RenderTest, LazyOperandsRenderInLogFormats) {
  int calls = 0;
  EXPECT_EQ(fmt::format("{}", Lazy{[&] { ++calls; return std::string("abc"); }}), "abc");
  // The lambda must run exactly once per format call.
  EXPECT_EQ(calls, 1);
}

TEST(UuidTest, CanonicalVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string u = NewUUID();
    // The version nibble must be 4 and the variant nibble one of 8, 9, a or b, all in lowercase
    // hex.
    ASSERT_TRUE(RE2::FullMatch(u, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) << u;
    seen.insert(u);
  }
  // All 2000 ids must be distinct.
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace vexolt::grpc
