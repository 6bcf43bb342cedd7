// Fuzz target: HTTP requests through the router. The bytes are read by the same Beast
// parser and limits the server uses, converted as the server converts them and dispatched
// on both listeners to a router with the agent's route shape: exact, prefix, loopback-only
// and blocking routes, the two push routes running their real body decoders, and handlers
// that read the query and headers. Every answer must have a valid status, and JSON answers
// must be JSON.

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "agent/http/push_decode.h"
#include "agent/http/request_from_message.h"
#include "agent/http/router.h"
#include "fuzz/fuzz_common.h"

namespace bhttp = boost::beast::http;
using vexolt::http::Access;
using vexolt::http::Exec;
using vexolt::http::JsonAnswer;
using vexolt::http::Request;
using vexolt::http::Response;
using vexolt::http::TextAnswer;

namespace {

Response EchoRequest(const Request& r) {
  nlohmann::ordered_json j;
  j["method"] = r.method;
  j["path"] = r.path;
  j["query"] = r.query;
  j["seconds"] = r.QueryValue("seconds");
  j["debug"] = r.HasQuery("debug");
  j["content-type"] = r.Header("content-type");
  j["accept-encoding"] = r.Header("accept-encoding");
  j["body"] = r.body;
  return JsonAnswer(200, j);
}

Response UpdateRoute(const Request& r) {
  auto body = vexolt::http::DecodeUpdateBody(r.body);
  if (std::holds_alternative<vexolt::http::UpdateBodyError>(body)) return TextAnswer(400, "bad body");
  return TextAnswer(200, "success");
}

Response UploadRoute(const Request& r) {
  auto req = vexolt::http::DecodeTransferRequest(r.body);
  if (!req.ok()) return TextAnswer(400, std::string(req.status().message()));
  const int code = vexolt::http::ValidateUploadPoints(*req);
  nlohmann::ordered_json j;
  j["RetCode"] = code;
  j["Message"] = std::string(vexolt::http::UploadMessage(code));
  j["SessionId"] = req->sessionid();
  return JsonAnswer(code == 0 ? 200 : 400, j);
}

vexolt::http::Router BuildFuzzRouter() {
  vexolt::http::Router router;
  router.HandlePrefix("GET", "/debug/pprof/", EchoRequest);
  router.Handle("GET", "/debug/pprof/profile", EchoRequest, Access::kAny, Exec::kBlocking);
  router.Handle("GET", "/api", EchoRequest);
  router.Handle("GET", "/debug/test", EchoRequest, Access::kLoopbackOnly);
  router.Handle("GET", "/api/config", EchoRequest);
  router.Handle("GET", "/api/version", EchoRequest);
  router.Handle("GET", "/api/stats", EchoRequest);
  router.Handle("GET", "/api/reload", EchoRequest, Access::kLoopbackOnly, Exec::kBlocking);
  router.Handle("GET", "/api/metrics", EchoRequest);
  router.Handle("GET", "/api/dbmodel", EchoRequest);
  router.Handle("POST", "/api/update", UpdateRoute, Access::kAny, Exec::kBlocking);
  router.Handle("POST", "/api/upload", UploadRoute, Access::kAny, Exec::kBlocking);
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vexolt::http::Router router = BuildFuzzRouter();
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(64 << 10);
  parser.body_limit(64 << 20);
  parser.eager(true);
  boost::beast::error_code ec;
  std::string_view in = vexolt::fuzz::AsText(data, size);
  while (!in.empty() && !parser.is_done()) {
    const size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    if (ec == bhttp::error::need_more) break;
    if (ec) return 0;
    if (used == 0) break;
    in.remove_prefix(used);
  }
  if (!parser.is_done()) return 0;
  Request req = vexolt::http::RequestFromMessage(parser.get(), vexolt::http::Listener::kHost);
  for (auto listener : {vexolt::http::Listener::kHost, vexolt::http::Listener::kLoopback}) {
    req.listener = listener;
    Response resp = router.Dispatch(req);
    vexolt::fuzz::Check(resp.status >= 100 && resp.status <= 599, "answer with an invalid status");
    if (resp.content_type == vexolt::http::kJsonType) {
      vexolt::fuzz::Check(nlohmann::json::accept(resp.body), "a JSON answer is not JSON");
    }
  }
  return 0;
}
