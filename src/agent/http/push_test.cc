/*
 * Tests the push routes "/api/update" and "/api/upload" and the pure decoders and checks behind
 * them. The decoder and validation tests call DecodeUpdateBody, DecodeTransferRequest and
 * ValidateUploadPoints directly, mostly from parameter tables. The route tests build a PushEnv for
 * each case: a Router with the push routes, a real TransferClient and two in-process sinks whose
 * failure codes the case sets. A request then goes through Router::Dispatch. Each test checks the
 * HTTP status and body, how many calls and points each sink received, the failure counters in
 * PushCounters and the log lines written.
 */
#include "agent/http/push.h"

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/grpc/grpc_test_env.h"
#include "agent/grpc/transfer_client.h"
#include "sink/sink_server.h"

namespace vexolt::http {
namespace {

using grpc::testenv::CountOf;

// Written into Transfer.Gray only when gray is on; the gray sink's address is registered
// separately under "transfergray".
constexpr const char* kGrayName = "/vexolt/transfergray";
// Answer of "/api/update" when DecodeUpdateBody returns kValueNotUnique: numbers and text mixed
// among the Values.
constexpr const char* kNotUnique = "value type is not unique,valid is float64 or string";
// Answer of "/api/update" for kInvalid bodies, including zero bytes and nesting too deep to
// decode.
constexpr const char* kNotNumOrText = "value type is not float64 or string";
// Answer of "/api/update" when a decoded point has an empty metric or endpoint; no sink is called
// in that case.
constexpr const char* kNullName = "metric and endpoint is null";

// The push routes mounted on a router, with the real transfer client in front of two
// in-process sinks: the main group (transfer.addr) and the gray group ("transfergray").
struct PushEnv : grpc::testenv::Env {
  // Both sinks start before the config is written, so their addresses are known when Transfer.Addr
  // is set. A failed Start is only reported, and the test keeps running.
  explicit PushEnv(bool gray_on) {
    EXPECT_TRUE(sink.Start().ok());
    EXPECT_TRUE(gray.Start().ok());
    // Without gray_on, the gray sink still runs but is never configured, so its call counts must
    // stay at zero.
    cfg.Update([&](config::GlobalConfig& c) {
      c.Transfer.Addr = sink.address();
      if (gray_on) c.Transfer.Gray = kGrayName;
    });
    grpc::testenv::SetInstances(names, "transfergray", {gray.address()});
    // The routes keep the client and the `push` counters given here, so tests read their failures
    // through env.push.
    AddPushRoutes(router, PushDeps{cfg, client, push});
  }
  // Sends one POST on the host listener, through the same dispatch a real request takes. The call
  // returns once the route has answered.
  Response Post(const std::string& path, std::string body) {
    Request r;
    r.method = "POST";
    r.path = path;
    r.body = std::move(body);
    r.listener = Listener::kHost;  // open to every peer
    return router.Dispatch(r);
  }

  sink::SinkServer sink;
  sink::SinkServer gray;
  // Built from the base Env's config, name table, pool and metric holders. It is constructed
  // before the constructor body writes Transfer.Addr and Gray.
  grpc::TransferClient client{cfg, names, pool, counters, gauges};
  // Failure counters that the routes update; a fresh PushEnv starts them at zero.
  PushCounters push;
  Router router;
};

// n opening brackets that are never closed. 100000 of them is well past the 10000 nesting limit
// named in the decode error.
std::string Deep(size_t n) { return std::string(n, '['); }

// ---- decoding -------------------------------------------------------------------------

struct DecodeCase {
  const char* name;
  std::string body;
  // For example, want = 3 means three numeric points, Text(2) = -12 means two text points, and -2
  // means kInvalid.
  int want;  // >= 0: numeric points; <= -10: -(10 + text points); -1 not unique; -2 invalid
};

// Maps n text points to -(10 + n), so Text(0) = -10 can never clash with -1 or -2. The test
// recovers n as -(want + 10).
constexpr int Text(int n) { return -(10 + n); }
constexpr int kWantNotUnique = -1;
constexpr int kWantInvalid = -2;

class DecodeUpdateTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUpdateTest, DecidesByFirstMismatchInDocumentOrder) {
  const DecodeCase& c = GetParam();
  UpdateBody b = DecodeUpdateBody(c.body);
  if (c.want >= 0) {
    // On failure, the printed index names the alternative that came out instead: 0 numeric, 1
    // text, 2 error.
    ASSERT_TRUE(std::holds_alternative<funcs::Batch>(b)) << b.index();
    EXPECT_EQ(std::get<funcs::Batch>(b).size(), c.want);
  } else if (c.want <= -10) {
    ASSERT_TRUE(std::holds_alternative<grpc::StringBatch>(b)) << b.index();
    EXPECT_EQ(std::get<grpc::StringBatch>(b).size(), -(c.want + 10));
  } else {
    ASSERT_TRUE(std::holds_alternative<UpdateBodyError>(b)) << b.index();
    EXPECT_EQ(std::get<UpdateBodyError>(b), c.want == kWantNotUnique ? UpdateBodyError::kValueNotUnique
                                                                     : UpdateBodyError::kInvalid);
  }
}

// Null decodes to zero points, while [null] gives one zero-valued point. Only the first mismatch
// in document order counts: a text Timestamp before any text Value makes the body kInvalid. In
// TimestampTextAfterValue the text Value comes first, and the expected answer is kValueNotUnique.
// Once the text form is chosen, a Frequency of the wrong type no longer matters. Nesting 20000
// deep is rejected even when it is closed inside an ignored key, while 500 deep is accepted. A
// syntax error anywhere outranks a type mismatch.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeUpdateTest,
    ::testing::Values(
        DecodeCase{"EmptyArray", "[]", 0}, DecodeCase{"Null", " null ", 0},
        DecodeCase{"NullPointIsZeroPoint", "[null]", 1},
        DecodeCase{"Numbers", R"([{"Value":1},{"Value":-2.5e3},{"Value":null}])", 3},
        DecodeCase{"Strings", R"([{"Value":"a"},{"value":"1"}])", Text(2)},
        DecodeCase{"Object", R"({"Value":1})", kWantInvalid}, DecodeCase{"Empty", "", kWantInvalid},
        DecodeCase{"Blank", " \n", kWantInvalid}, DecodeCase{"OneByte", "[", kWantInvalid},
        DecodeCase{"ElementNotObject", "[1]", kWantInvalid},
        DecodeCase{"NumberThenString", R"([{"Value":1},{"Value":"x"}])", kWantNotUnique},
        DecodeCase{"StringThenNumber", R"([{"Value":"x"},{"Value":1}])", kWantNotUnique},
        DecodeCase{"StringThenBool", R"([{"Value":"x"},{"Value":true}])", kWantNotUnique},
        DecodeCase{"TimestampTextFirst", R"([{"Timestamp":"5","Value":1},{"Value":"x"}])", kWantInvalid},
        DecodeCase{"TimestampTextAfterValue", R"([{"Value":"x","Timestamp":"5"}])", kWantNotUnique},
        DecodeCase{"FrequencyTextFirst", R"([{"Frequency":"x"},{"Value":"s"}])", kWantInvalid},
        DecodeCase{"FrequencyIgnoredInTextForm", R"([{"Value":"s","Frequency":"x"}])", Text(1)},
        DecodeCase{"ValueBool", R"([{"Value":false}])", kWantInvalid},
        DecodeCase{"ValueArray", R"([{"Value":[1]}])", kWantInvalid},
        DecodeCase{"TimestampFraction", R"([{"Timestamp":1.5}])", kWantInvalid},
        DecodeCase{"TimestampTooLarge", R"([{"Timestamp":9223372036854775808}])", kWantInvalid},
        DecodeCase{"ValueOutOfRange", R"([{"Value":1e400}])", kWantInvalid},
        DecodeCase{"MetricNumber", R"([{"Metric":5}])", kWantInvalid},
        DecodeCase{"UnknownKeysAnyType", R"([{"Value":1,"X":{"a":[1,{"b":null}]},"Y":true}])", 1},
        DecodeCase{"TrailingGarbage", R"([{"Value":1}] x)", kWantInvalid},
        DecodeCase{"TwoValues", R"([] [])", kWantInvalid},
        DecodeCase{"SyntaxErrorWinsOverMismatch", R"([{"Value":"x"},{"Value":1}, ])", kWantInvalid},
        DecodeCase{"DeepOpen", Deep(100000), kWantInvalid},
        DecodeCase{"DeepClosedInIgnoredKey",
                   R"([{"Value":1,"X":)" + Deep(20000) + std::string(20000, ']') + "}]", kWantInvalid},
        DecodeCase{"ModestNestingInIgnoredKey",
                   R"([{"Value":1,"X":)" + Deep(500) + std::string(500, ']') + "}]", 1},
        DecodeCase{"InvalidUtf8InString", "[{\"Metric\":\"a\xff\xc3\",\"Value\":1}]", 1},
        DecodeCase{"InvalidUtf8OutsideString", "[\xff]", kWantInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

// The first object repeats the metric key as "METRIC" and "Metric", so the later one wins. The
// unknown key "Other" is skipped. The second object tests the byte replacement in strings and the
// handling of an explicit null.
TEST(DecodeUpdateTest, FieldsMatchWithoutRegardToCase) {
  UpdateBody b = DecodeUpdateBody(
      R"([{"METRIC":"m.a","endpoint":"h1","tAgS":"a=b","Value":12.25,"timestamp":1700000000,)"
      R"("metrictype":"counter","FREQUENCY":60,"Metric":"m.b","Other":"x"},)"
      "{\"Metric\":\"n\xff\",\"Endpoint\":null}]");
  ASSERT_TRUE(std::holds_alternative<funcs::Batch>(b));
  const auto& pts = std::get<funcs::Batch>(b);
  ASSERT_EQ(pts.size(), 2);
  EXPECT_EQ(pts[0].metric(), "m.b");  // a repeated key: the later value
  EXPECT_EQ(pts[0].endpoint(), "h1");
  EXPECT_EQ(pts[0].tags(), "a=b");
  EXPECT_EQ(pts[0].value(), 12.25);
  EXPECT_EQ(pts[0].timestamp(), 1700000000);
  EXPECT_EQ(pts[0].metrictype(), "counter");
  EXPECT_EQ(pts[0].frequency(), 60);
  // The two invalid bytes come out replaced, as DecodeUpdateBody promises.
  EXPECT_EQ(pts[1].metric(), "n\xEF\xBF\xBD");
  // A null Endpoint leaves the empty default instead of failing.
  EXPECT_EQ(pts[1].endpoint(), "");

  // A text Value makes this the text form. The Value is kept verbatim, while Timestamp is still
  // read as a number.
  b = DecodeUpdateBody(R"([{"Metric":"t","Endpoint":"h","Tags":"x=y","Value":"12<3>","Timestamp":7,"MetricType":"g"}])");
  ASSERT_TRUE(std::holds_alternative<grpc::StringBatch>(b));
  const auto& t = std::get<grpc::StringBatch>(b).at(0);
  EXPECT_EQ(t.metric(), "t");
  EXPECT_EQ(t.endpoint(), "h");
  EXPECT_EQ(t.tags(), "x=y");
  EXPECT_EQ(t.value(), "12<3>");
  EXPECT_EQ(t.timestamp(), 7);
}

// The key "sessionid" fills SessionId without regard to case, and the unknown "X":[] is skipped.
TEST(DecodeTransferRequestTest, WholeObjectWithFirstMismatchNamed) {
  auto req = DecodeTransferRequest(
      R"({"sessionid":"s-1","IP":"10.0.0.1","Token":"tok","MetricValues":[{"Metric":"a.b.c","Value":2}],"X":[]})");
  ASSERT_TRUE(req.ok()) << req.status();
  EXPECT_EQ(req->sessionid(), "s-1");
  EXPECT_EQ(req->ip(), "10.0.0.1");
  EXPECT_EQ(req->token(), "tok");
  ASSERT_EQ(req->metricvalues_size(), 1);
  EXPECT_EQ(req->metricvalues(0).value(), 2);

  struct Bad {
    std::string body;
    std::string error_part;
  };
  // Each body must fail, with error_part somewhere in the message. "[]" fails because the document
  // must be one object, and "{} {}" because a second value follows it.
  for (const Bad& c : std::vector<Bad>{
           {"not json", "parse error"},
           {"", "parse error"},
           {"[]", "array into the document"},
           {R"({"MetricValues":[{"Value":"1"}]})", "string into MetricValues.Value of type float64"},
           {R"({"SessionId":1,"MetricValues":[{"Value":"1"}]})", "number into SessionId of type string"},
           {R"({"MetricValues":{}})", "object into MetricValues"},
           {R"({} {})", "parse error"},
           {"{\"MetricValues\":" + Deep(100000), "nested deeper than 10000"},
       }) {
    auto r = DecodeTransferRequest(c.body);
    ASSERT_FALSE(r.ok()) << c.body.substr(0, 60);
    // A substring match, so the wording around the named fault may change without breaking the
    // test.
    EXPECT_NE(r.status().message().find(c.error_part), std::string::npos) << r.status();
  }
  // null, absent lists and a null list after a filled one: no points.
  for (const char* body : {"null", "{}", R"({"MetricValues":[{"Value":1}],"metricvalues":null})"}) {
    auto r = DecodeTransferRequest(body);
    ASSERT_TRUE(r.ok()) << body;
    EXPECT_EQ(r->metricvalues_size(), 0) << body;
  }
}

// ---- validation -------------------------------------------------------------------------

struct ValidateCase {
  const char* metric;
  const char* endpoint;
  const char* tags;
  int64_t timestamp;
  int want;
};

// The table shows the rules. A metric with two dot parts fails and three or four pass; an
// uppercase start, a '-' or an empty part fails; underscores and digits are allowed. Tags must be
// empty or comma-separated k=v pairs with no ':'. The timestamp must be above zero. The endpoint
// must not hold '|' or a newline.
TEST(ValidateUploadPointsTest, ChecksEachPointInOrder) {
  for (const ValidateCase& c : std::vector<ValidateCase>{
           {"app.req.count", "h", "", 1, 0},
           {"app_req.count9", "h", "a=b", 1, 0},
           {"a.b.c.d", "h", "a=b,c=d", 1, 0},
           {"a.b", "h", "", 1, kRetMetricName},
           {"App.req.count", "h", "", 1, kRetMetricName},
           {"a..b.c", "h", "", 1, kRetMetricName},
           {"a.b.c.", "h", "", 1, kRetMetricName},
           {".a.b.c", "h", "", 1, kRetMetricName},
           {"a-b.c.d", "h", "", 1, kRetMetricName},
           {"a.b.c", "h", "a", 1, kRetTags},
           {"a.b.c", "h", "=b", 1, kRetTags},
           {"a.b.c", "h", "a=", 1, kRetTags},
           {"a.b.c", "h", "a:b=c", 1, kRetTags},
           {"a.b.c", "h", "", 0, kRetTimestamp},
           {"a.b.c", "h", "", -3, kRetTimestamp},
           {"a.b.c", "h|x", "", 1, kRetEndpointChar},
           {"a.b.c", "h\nx", "", 1, kRetEndpointChar},
           {"", "h", "", 1, kRetNullField},
           {"a.b.c", "", "", 1, kRetNullField},
           // The checks of one point run in this order.
           {"", "h|x", "bad", 0, kRetNullField},
           {"Bad", "h|x", "bad", 0, kRetEndpointChar},
           {"Bad", "h", "bad", 0, kRetMetricName},
           {"a.b.c", "h", "bad", 0, kRetTimestamp},
       }) {
    ::vexolt::TransferRequest req;
    // One point per request, so the return code belongs to this case alone.
    auto* p = req.add_metricvalues();
    p->set_metric(c.metric);
    p->set_endpoint(c.endpoint);
    p->set_tags(c.tags);
    p->set_timestamp(c.timestamp);
    EXPECT_EQ(ValidateUploadPoints(req), c.want) << c.metric << " " << c.endpoint << " " << c.tags;
  }
  // Every check of the first point before the second one.
  ::vexolt::TransferRequest req;
  auto* a = req.add_metricvalues();
  a->set_metric("a.b.c");
  a->set_endpoint("h");
  a->set_timestamp(1);
  a->set_tags("bad");
  req.add_metricvalues();  // empty metric and endpoint
  // The first point passes the null, endpoint, name and timestamp checks and fails only on tags.
  // The second point would give kRetNullField, but it is never reached.
  EXPECT_EQ(ValidateUploadPoints(req), kRetTags);
}

// ---- "/api/update" through the router ---------------------------------------------------

constexpr const char* kTwo =
    R"([{"Metric":"app.a","Endpoint":"h1","Value":1.5,"Timestamp":100},)"
    R"({"metric":"app.b","endpoint":"h2","value":2,"timestamp":101,"Tags":"k=v"}])";
// Same metrics and endpoints as kTwo, but the Values are strings, so the body decodes into the
// text form.
constexpr const char* kTwoText =
    R"([{"Metric":"app.a","Endpoint":"h1","Value":"up"},{"Metric":"app.b","Endpoint":"h2","Value":"down"}])";

struct UpdateCase {
  const char* name;
  std::string body;
  bool gray_on;
  int main_fail;  // gRPC code the main sink answers (0: ok)
  int gray_fail;
  int status;
  std::string answer;  // the whole body, or its start when it ends in "*"
  // Numeric calls on the main sink, numeric calls on the gray sink, and text calls on the main
  // sink.
  int main_calls, gray_calls, string_calls;
};

class UpdateRouteTest : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateRouteTest, AnswersAndSends) {
  const UpdateCase& c = GetParam();
  // A fresh environment per case, so sink counts and counters start from zero.
  PushEnv env(c.gray_on);
  env.sink.SetFailCode(c.main_fail);
  env.gray.SetFailCode(c.gray_fail);
  Response r = env.Post("/api/update", c.body);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  // A trailing '*' turns the check into a prefix match. rfind(prefix, 0) == 0 holds only when the
  // body starts with the prefix, which lets the sink's own error text follow.
  if (!c.answer.empty() && c.answer.back() == '*') {
    EXPECT_EQ(r.body.rfind(c.answer.substr(0, c.answer.size() - 1), 0), 0u) << r.body;
  } else {
    EXPECT_EQ(r.body, c.answer);
  }
  // Calls are counted once answered, whatever the outcome; the push is synchronous.
  EXPECT_EQ(env.sink.UpdateCalls(), c.main_calls);
  EXPECT_EQ(env.gray.UpdateCalls(), c.gray_calls);
  EXPECT_EQ(env.sink.StringUpdateCalls(), c.string_calls);
  // Text points never go to the gray group, whatever the case.
  EXPECT_EQ(env.gray.StringUpdateCalls(), 0);
  EXPECT_EQ(env.push.ThirdPartFailedNum.load(), 0);  // "/api/update" keeps no counters
  EXPECT_EQ(env.push.ThirdPartGrayFailedNum.load(), 0);
}

// An empty array with gray on still makes one gray call but no main call. When gray fails after
// main succeeds, the request still answers 400. Point checks run before any send, so empty names
// give zero calls. The gRPC codes 14 and 9 show up in the answer as Unavailable and
// FailedPrecondition.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateRouteTest,
    ::testing::Values(
        UpdateCase{"EmptyListStillGoesToGray", "[]", true, 0, 0, 200, "success", 0, 1, 0},
        UpdateCase{"EmptyListNoGray", "[]", false, 0, 0, 200, "success", 0, 0, 0},
        UpdateCase{"NumbersToMainAndGray", kTwo, true, 0, 0, 200, "success", 1, 1, 0},
        UpdateCase{"NumbersMainOnly", kTwo, false, 0, 0, 200, "success", 1, 0, 0},
        UpdateCase{"TextNeverToGray", kTwoText, true, 0, 0, 200, "success", 0, 0, 1},
        UpdateCase{"ObjectBody", R"({"Metric":"a"})", true, 0, 0, 400, kNotNumOrText, 0, 0, 0},
        UpdateCase{"NumberThenText", R"([{"Metric":"a","Endpoint":"h","Value":1},{"Metric":"a","Endpoint":"h","Value":"x"}])",
                   true, 0, 0, 400, kNotUnique, 0, 0, 0},
        UpdateCase{"TextThenNumber", R"([{"Metric":"a","Endpoint":"h","Value":"x"},{"Metric":"a","Endpoint":"h","Value":1}])",
                   true, 0, 0, 400, kNotUnique, 0, 0, 0},
        UpdateCase{"TextTimestampFirst", R"([{"Timestamp":"1","Value":1},{"Value":"x"}])", true, 0, 0, 400,
                   kNotNumOrText, 0, 0, 0},
        UpdateCase{"EmptyEndpoint", R"([{"Metric":"a","Endpoint":"h"},{"Metric":"b","Endpoint":""}])", true, 0, 0,
                   400, kNullName, 0, 0, 0},
        UpdateCase{"TextEmptyMetric", R"([{"Endpoint":"h","Value":"x"}])", true, 0, 0, 400, kNullName, 0, 0, 0},
        UpdateCase{"MainFails", kTwo, true, 14, 0, 400, "rpc error: code = Unavailable desc = *", 1, 0, 0},
        UpdateCase{"GrayFailsAfterMain", kTwo, true, 0, 9, 400, "rpc error: code = FailedPrecondition desc = *", 1, 1,
                   0},
        UpdateCase{"TextFails", kTwoText, false, 14, 0, 400, "rpc error: code = Unavailable desc = *", 0, 0, 1},
        UpdateCase{"ZeroBytes", "", true, 0, 0, 400, kNotNumOrText, 0, 0, 0},
        UpdateCase{"DeepNesting", Deep(100000), true, 0, 0, 400, kNotNumOrText, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks that the sink receives the decoded fields unchanged and that each rejected body is logged
// once, with the raw body after the message.
TEST(UpdateRouteTest, PointsArriveAsDecodedAndFailuresAreLogged) {
  PushEnv env(false);
  Response r = env.Post("/api/update", kTwo);
  ASSERT_EQ(r.status, 200) << r.body;
  auto reqs = env.sink.UpdateRequests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].metricvalues_size(), 2);
  EXPECT_EQ(reqs[0].metricvalues(1).metric(), "app.b");
  EXPECT_EQ(reqs[0].metricvalues(1).endpoint(), "h2");
  EXPECT_EQ(reqs[0].metricvalues(1).tags(), "k=v");
  EXPECT_EQ(reqs[0].metricvalues(1).value(), 2);
  EXPECT_EQ(reqs[0].metricvalues(1).timestamp(), 101);

  ASSERT_EQ(env.Post("/api/update", "[{\"Metric\":\"a\xff\",\"Endpoint\":\"h\",\"Value\":\"v\"}]").status, 200);
  auto sreqs = env.sink.StringUpdateRequests();
  ASSERT_EQ(sreqs.size(), 1u);
  // The invalid byte in the metric arrives at the sink already replaced.
  EXPECT_EQ(sreqs[0].metricvalues(0).metric(), "a\xEF\xBF\xBD");  // valid UTF-8 on the wire
  EXPECT_EQ(sreqs[0].metricvalues(0).value(), "v");

  const std::string mixed = R"([{"Value":1},{"Value":"x"}])";
  // Cut off inside a literal, so it is a syntax error rather than a type mismatch.
  const std::string broken = R"([{"Value":tru)";
  env.Post("/api/update", mixed);
  env.Post("/api/update", broken);
  const std::string logs = env.Logs();
  EXPECT_EQ(CountOf(logs, "[ERROR][http][Update] value type is not unique " + mixed + "\n"), 1u) << logs;
  EXPECT_EQ(CountOf(logs, "[ERROR][http][Update] value type is not int64 or string " + broken + "\n"), 1u) << logs;
}

// ---- "/api/upload" through the router ---------------------------------------------------

std::string UploadBody(const std::string& points, const std::string& extra = R"("SessionId":"s-1","Token":"tok")") {
  // For example, UploadBody(P) gives {"SessionId":"s-1","Token":"tok","MetricValues":[P]}. With an
  // empty extra the comma is left out, giving {"MetricValues":[P]}.
  return "{" + extra + (extra.empty() ? "" : ",") + R"("MetricValues":[)" + points + "]}";
}
// A point that passes every upload check: a three-part lowercase name, a positive timestamp and
// a=b tags.
constexpr const char* kGood = R"({"Metric":"app.req.count","Endpoint":"h1","Value":3,"Timestamp":100,"Tags":"a=b"})";

struct UploadCase {
  const char* name;
  std::string body;
  bool gray_on;
  int main_fail, gray_fail;
  int status;
  std::string answer;  // exact JSON, or "RetCode=<n>" for a result object of the client
  // Expected values of ThirdPartFailedNum and ThirdPartGrayFailedNum.
  int failed, gray_failed;
  int main_calls, gray_calls;
};

class UploadRouteTest : public ::testing::TestWithParam<UploadCase> {};

TEST_P(UploadRouteTest, AnswersCountsAndSends) {
  const UploadCase& c = GetParam();
  PushEnv env(c.gray_on);
  env.sink.SetFailCode(c.main_fail);
  env.gray.SetFailCode(c.gray_fail);
  Response r = env.Post("/api/upload", c.body);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  // Three answer forms. "RetCode=" compares only that field of the client's result. "Message="
  // compares the message and requires that no RetCode be present. Anything else must match the
  // body exactly, including key order.
  if (c.answer.starts_with("RetCode=")) {
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j.value("RetCode", -1), std::stoi(c.answer.substr(8))) << r.body;
  } else if (c.answer.starts_with("Message=")) {
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j.value("Message", ""), c.answer.substr(8)) << r.body;
    EXPECT_FALSE(j.contains("RetCode")) << r.body;
  } else {
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(env.push.ThirdPartFailedNum.load(), c.failed);
  EXPECT_EQ(env.push.ThirdPartGrayFailedNum.load(), c.gray_failed);
  EXPECT_EQ(env.sink.UpdateCalls(), c.main_calls);
  EXPECT_EQ(env.gray.UpdateCalls(), c.gray_calls);
}

// Format errors answer without SessionId and Total, while point-check failures include them. Total
// counts every point sent, so BarInEndpoint reports 2 even though the whole request is refused and
// no sink is called. Check and main-send failures raise the failed counter; a gray failure raises
// only the gray counter, yet still answers 400 with a Message and no RetCode.
INSTANTIATE_TEST_SUITE_P(
    Table, UploadRouteTest,
    ::testing::Values(
        UploadCase{"Ok", UploadBody(kGood), false, 0, 0, 200,
                   R"({"Message":"ok","RetCode":0,"SessionId":"s-1","Total":1})", 0, 0, 1, 0},
        UploadCase{"OkWithGray", UploadBody(std::string(kGood) + "," + kGood), true, 0, 0, 200,
                   R"({"Message":"ok","RetCode":0,"SessionId":"s-1","Total":2})", 0, 0, 1, 1},
        UploadCase{"NoSessionIdAnsweredEmpty", UploadBody(kGood, R"("Token":"tok")"), false, 0, 0, 200,
                   R"({"Message":"ok","RetCode":0,"SessionId":"","Total":1})", 0, 0, 1, 0},
        UploadCase{"NoPoints", R"({"SessionId":"s-1","Token":"tok"})", false, 0, 0, 200,
                   R"({"Message":"ok","RetCode":0,"SessionId":"s-1","Total":0})", 0, 0, 0, 0},
        UploadCase{"NotJson", "SessionId=1", true, 0, 0, 400, R"({"Message":"Invalid data Format","RetCode":110102})",
                   1, 0, 0, 0},
        UploadCase{"ZeroBytes", "", true, 0, 0, 400, R"({"Message":"Invalid data Format","RetCode":110102})", 1, 0, 0,
                   0},
        UploadCase{"DeepNesting", Deep(100000), true, 0, 0, 400,
                   R"({"Message":"Invalid data Format","RetCode":110102})", 1, 0, 0, 0},
        UploadCase{"TextValue", UploadBody(R"({"Metric":"a.b.c","Endpoint":"h","Value":"1","Timestamp":1})"), true, 0,
                   0, 400, R"({"Message":"Invalid data Format","RetCode":110102})", 1, 0, 0, 0},
        UploadCase{"BarInEndpoint",
                   UploadBody(std::string(kGood) + R"(,{"Metric":"a.b.c","Endpoint":"h|x","Timestamp":1})"), true, 0,
                   0, 400,
                   R"({"Message":"Endpoint contains invalid character, /n or |","RetCode":110110,"SessionId":"s-1","Total":2})",
                   1, 0, 0, 0},
        UploadCase{"EmptyMetric", UploadBody(R"({"Endpoint":"h","Timestamp":1})"), false, 0, 0, 400,
                   R"({"Message":"metric or endpoint is null","RetCode":110103,"SessionId":"s-1","Total":1})", 1, 0, 0,
                   0},
        UploadCase{"BadName", UploadBody(R"({"Metric":"a.b","Endpoint":"h","Timestamp":1})"), false, 0, 0, 400,
                   R"({"Message":"metric invalid","RetCode":110111,"SessionId":"s-1","Total":1})", 1, 0, 0, 0},
        UploadCase{"BadTimestamp", UploadBody(R"({"Metric":"a.b.c","Endpoint":"h"})"), false, 0, 0, 400,
                   R"({"Message":"timestamp invalid, less than or equal zero","RetCode":110112,"SessionId":"s-1","Total":1})",
                   1, 0, 0, 0},
        UploadCase{"BadTags", UploadBody(R"({"Metric":"a.b.c","Endpoint":"h","Timestamp":1,"Tags":"a:b=c"})"), false, 0,
                   0, 400,
                   R"({"Message":"tags invalid, not in a=b format","RetCode":110113,"SessionId":"s-1","Total":1})", 1, 0,
                   0, 0},
        UploadCase{"NoToken", UploadBody(kGood, R"("SessionId":"s-1")"), true, 0, 0, 400, "RetCode=110107", 1, 0, 0, 0},
        UploadCase{"MainFails", UploadBody(kGood), true, 14, 0, 400, "RetCode=110108", 1, 0, 1, 0},
        UploadCase{"GrayFails", UploadBody(kGood), true, 0, 14, 400,
                   "Message=rpc error: code = Unavailable desc = sink configured to fail with code 14", 0, 1, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Both sinks must receive the caller's Token and Ip unchanged. The answer's SessionId stays ""
// because the caller sent none.
TEST(UploadRouteTest, ForwardsTheCallersRequestAndLogsFormatErrors) {
  PushEnv env(true);
  Response r = env.Post("/api/upload", UploadBody(kGood, R"("Token":"caller-tok","Ip":"10.1.2.3")"));
  ASSERT_EQ(r.status, 200) << r.body;
  for (const auto* s : {&env.sink, &env.gray}) {
    auto reqs = s->UpdateRequests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].token(), "caller-tok");
    EXPECT_EQ(reqs[0].ip(), "10.1.2.3");
    EXPECT_FALSE(reqs[0].sessionid().empty());  // completed by the client, not shown to the caller
    ASSERT_EQ(reqs[0].metricvalues_size(), 1);
    EXPECT_EQ(reqs[0].metricvalues(0).metric(), "app.req.count");
    EXPECT_EQ(reqs[0].metricvalues(0).tags(), "a=b");
  }
  EXPECT_EQ(r.body, R"({"Message":"ok","RetCode":0,"SessionId":"","Total":1})");

  // A text Value in an upload is a format error, and its decode message is written to the log.
  env.Post("/api/upload", R"({"MetricValues":[{"Value":"1"}]})");
  const std::string logs = env.Logs();
  EXPECT_EQ(CountOf(logs, "[ERROR][http][Upload] Invalid data Format: cannot decode JSON string into "
                          "MetricValues.Value of type float64\n"),
            1u)
      << logs;
}

// 8 threads each run 5 rounds of three requests. That is 40 failed-check uploads for the failed
// counter and 40 good uploads that fail only at the gray sink. The main sink gets 40 uploads plus
// 40 updates, one point each, for 80 calls and 80 points. Updates touch no counter.
TEST(PushRoutesTest, ConcurrentRequestsCountEveryFailure) {
  PushEnv env(true);
  env.gray.SetFailCode(14);
  // Each upload dials its own connection: on a loaded machine the usual 5 s can run out,
  // which is not what this test is about.
  env.cfg.Update([](config::GlobalConfig& c) { c.Transfer.Timeout = 30; });
  constexpr int kThreads = 8, kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&env, t] {
      for (int i = 0; i < kEach; ++i) {
        env.Post("/api/upload", UploadBody(R"({"Metric":"Bad","Endpoint":"h","Timestamp":1})"));  // checks fail
        env.Post("/api/upload", UploadBody(kGood));                                               // gray fails
        // The doubled braces are fmt escapes for literal braces. Each update carries one numeric
        // point with a metric name per thread.
        env.Post("/api/update", fmt::format(R"([{{"Metric":"app.t{}","Endpoint":"h","Value":{}}}])", t, i));
      }
    });
  }
  for (auto& th : threads) th.join();
  // The counters are read with load(), and the totals must be exact with every thread posting at
  // once.
  EXPECT_EQ(env.push.ThirdPartFailedNum.load(), kThreads * kEach) << env.Logs();
  EXPECT_EQ(env.push.ThirdPartGrayFailedNum.load(), kThreads * kEach);
  EXPECT_EQ(env.sink.UpdateCalls(), 2 * kThreads * kEach);  // uploads and updates
  EXPECT_EQ(env.sink.PointsReceived(), 2 * kThreads * kEach);
}

// Both paths are served to any peer and run as blocking work. A GET on the same path resolves to
// not found.
TEST(PushRoutesTest, MountedOpenToEveryPeerOnWorkers) {
  PushEnv env(false);
  for (const char* path : {"/api/update", "/api/upload"}) {
    Request q;
    q.method = "POST";
    q.path = path;
    q.listener = Listener::kHost;
    Decision d = env.router.Resolve(q);
    ASSERT_EQ(d.kind, Decision::kServe) << path;
    EXPECT_EQ(d.route->access, Access::kAny);
    EXPECT_EQ(d.route->exec, Exec::kBlocking);
    q.method = "GET";
    EXPECT_EQ(env.router.Resolve(q).kind, Decision::kNotFound) << path;
  }
}

}  // namespace
}  // namespace vexolt::http
