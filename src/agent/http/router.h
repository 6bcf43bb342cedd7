#pragma once
// Requests, answers and the route table of the local HTTP API. The server (server.h) reads a
// request, asks the router what to do with it and writes the answer; the handlers themselves
// see only Request and return Response, so they are tested without a socket.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexolt::http {

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// The listener a request came in on: the host address (reachable from the network) or the
// loopback address 127.0.0.1.
enum class Listener { kHost, kLoopback };

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target up to '?', as sent
  std::string query;   // the target after '?', raw; empty when none
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  Listener listener = Listener::kLoopback;

  // Percent-decoded first value of the query parameter key ("" when absent).
  std::string QueryValue(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  // Value of a header by its lower-case name ("" when absent).
  std::string Header(std::string_view lower_name) const;
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
};

// 200-style plain-text and JSON answers. JSON is compact, without a trailing line feed,
// with "<", ">" and "&" inside strings written as \u003c, \u003e, \u0026; invalid UTF-8 in
// strings is replaced by U+FFFD.
Response TextAnswer(int status, std::string body);
Response JsonAnswer(int status, const nlohmann::json& j);
Response JsonAnswer(int status, const nlohmann::ordered_json& j);
// The dump used by JsonAnswer.
std::string JsonText(const nlohmann::json& j);
std::string JsonText(const nlohmann::ordered_json& j);

// Who may call a route: any peer, or only peers on the loopback listener (the others get 403).
enum class Access { kAny, kLoopbackOnly };
// Where a handler runs: on the I/O thread (quick, never blocks) or on a worker thread (may
// wait on an upstream, a file or a timer).
enum class Exec { kInline, kBlocking };

using Handler = std::function<Response(const Request&)>;

struct Route {
  std::string method;
  std::string path;  // exact path, or a prefix ending in '/' when prefix is true
  bool prefix = false;
  Access access = Access::kAny;
  Exec exec = Exec::kInline;
  Handler handler;
};

// What the server does with a request.
struct Decision {
  enum Kind { kServe, kRedirect, kNotFound, kForbidden };
  Kind kind = kNotFound;
  const Route* route = nullptr;  // kServe and kForbidden
  int status = 404;              // 301/307 for kRedirect, 403, 404
  std::string location;          // kRedirect: the route's path plus the query
};

// The route table. Filled once before the server starts; read-only (and so safe to share
// between threads) afterwards.
class Router {
 public:
  // An exact route.
  void Handle(std::string method, std::string path, Handler h, Access a = Access::kAny,
              Exec e = Exec::kInline);
  // Every path that starts with prefix (which ends in '/') for which no exact route exists.
  void HandlePrefix(std::string method, std::string prefix, Handler h, Access a = Access::kAny,
                    Exec e = Exec::kInline);

  // Exact routes first, then the longest matching prefix route, for the request's method.
  // A path that differs from a route of that method only by a trailing slash is redirected
  // (301 for GET, 307 otherwise); anything else is 404, also a known path with another
  // method. A matched route with Access::kLoopbackOnly asked on the host listener is 403.
  Decision Resolve(const Request& r) const;

  // Resolves and runs the handler on the calling thread inside the guard (a handler that
  // throws answers 500 with an empty body and a report on standard error). The server does
  // the same, only on its own threads; tests call this directly.
  Response Dispatch(const Request& r) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  const Route* Find(std::string_view method, std::string_view path) const;
  std::vector<Route> routes_;
};

// Runs h(r) inside the guard described at Router::Dispatch.
Response Guarded(const Handler& h, const Request& r);

// The answers of the router's own decisions.
Response NotFoundAnswer();   // 404 "404 page not found"
Response ForbiddenAnswer();  // 403
Response RedirectAnswer(int status, const std::string& location);

}  // namespace vexolt::http
