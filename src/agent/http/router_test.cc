/*
 * Drives the router through Dispatch with hand-built requests, so every answer comes from Resolve
 * and the answer builders without a socket. One table covers exact, prefix, redirect,
 * wrong-method, listener and throwing cases; a second test checks query decoding and JSON
 * escaping.
 */
#include "agent/http/router.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace vexolt::http {
namespace {

// Requests default to the loopback listener, so loopback-only routes pass unless a case names
// Listener::kHost.
Request Req(std::string method, std::string path, std::string query = "",
            Listener l = Listener::kLoopback) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.listener = l;
  return r;
}

Router TestRouter() {
  Router r;
  r.Handle("GET", "/api", [](const Request&) { return TextAnswer(200, "api"); });
  r.Handle("GET", "/api/stats", [](const Request&) { return TextAnswer(200, "stats"); });
  r.Handle("POST", "/api/update", [](const Request& q) { return TextAnswer(200, q.body); });
  r.Handle("GET", "/api/reload", [](const Request&) { return TextAnswer(200, "ok"); },
           Access::kLoopbackOnly);
  // Registered before the exact cmdline route, so the cmdline case shows that an exact path wins
  // regardless of registration order.
  r.HandlePrefix("GET", "/debug/pprof/", [](const Request& q) { return TextAnswer(200, "pprof " + q.path); },
                 Access::kLoopbackOnly, Exec::kBlocking);
  r.Handle("GET", "/debug/pprof/cmdline", [](const Request&) { return TextAnswer(200, "cmdline"); },
           Access::kLoopbackOnly);
  // Throws, so Dispatch's guard answers 500 with an empty body and writes a trace to standard
  // error.
  r.Handle("GET", "/boom", [](const Request&) -> Response { throw std::runtime_error("boom"); });
  return r;
}

TEST(RouterTest, ResolvesRedirectsAndRefuses) {
  Router router = TestRouter();
  // Matching is case-sensitive and per method: /API and POST /api/stats find nothing, and a wrong
  // method is never redirected.
  struct Case {
    Request req;
    int status;
    std::string body_or_location;
  } cases[] = {
      {Req("GET", "/api"), 200, "api"},
      {Req("GET", "/api/"), 301, "/api"},
      {Req("GET", "/api/stats/", "x=1"), 301, "/api/stats?x=1"},
      {Req("POST", "/api/update/"), 307, "/api/update"},
      {Req("POST", "/api/stats"), 404, "404 page not found"},
      {Req("GET", "/api/update"), 404, "404 page not found"},
      {Req("GET", "/debug/transferAddr"), 404, "404 page not found"},
      {Req("GET", "/API"), 404, "404 page not found"},
      {Req("GET", "/debug/pprof"), 301, "/debug/pprof/"},
      {Req("GET", "/debug/pprof/"), 200, "pprof /debug/pprof/"},
      {Req("GET", "/debug/pprof/heap"), 200, "pprof /debug/pprof/heap"},
      {Req("GET", "/debug/pprof/cmdline"), 200, "cmdline"},
      {Req("GET", "/debug/pprof/heap", "", Listener::kHost), 403, ""},
      {Req("GET", "/api/reload", "", Listener::kHost), 403, ""},
      {Req("GET", "/api/reload"), 200, "ok"},
      {Req("GET", "/api/stats", "", Listener::kHost), 200, "stats"},
      {Req("GET", "/boom"), 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.method + " " + c.req.path);
    Response resp = router.Dispatch(c.req);
    EXPECT_EQ(resp.status, c.status);
    // A redirect carries exactly one extra header, Location; the bodies of 403 answers are not
    // compared.
    if (c.status == 301 || c.status == 307) {
      ASSERT_EQ(resp.headers.size(), 1u);
      EXPECT_EQ(resp.headers[0].second, c.body_or_location);
    } else if (c.status != 403) {
      EXPECT_EQ(resp.body, c.body_or_location);
    }
  }
}

TEST(RouterTest, QueryAndJson) {
  // type appears twice and QueryValue returns the first; flag has no '=' but HasQuery still finds
  // it.
  Request r = Req("GET", "/x", "type=ProcStat&a=%41%2&b=x+y&type=second&flag");
  EXPECT_EQ(r.QueryValue("type"), "ProcStat");
  EXPECT_EQ(r.QueryValue("a"), "A%2");
  EXPECT_EQ(r.QueryValue("b"), "x y");
  EXPECT_TRUE(r.HasQuery("flag"));
  EXPECT_EQ(r.QueryValue("flag"), "");
  EXPECT_FALSE(r.HasQuery("none"));

  // The byte 0xff is not valid UTF-8, so the dump replaces it with U+FFFD, whose UTF-8 form is the
  // three bytes the expectation lists.
  Response j = JsonAnswer(200, nlohmann::json{{"k", "<a&b>\xff"}});
  EXPECT_EQ(j.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(j.body, R"({"k":"\u003ca\u0026b\u003e)" "\xef\xbf\xbd" R"("})");
}

}  // namespace
}  // namespace vexolt::http
