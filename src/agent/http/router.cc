/*
 * Holds the route table and turns each request into an answer. Find prefers an exact route of the
 * request's method over any prefix route, and among prefixes the longest. Resolve adds the
 * loopback-only check and the trailing-slash redirect. Dispatch maps the Decision to a response
 * and runs handlers through Guarded, which turns an exception into a 500.
 */
#include "agent/http/router.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include <absl/strings/str_replace.h>

namespace vexolt::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string decoding: "+" is a blank, "%XY" a byte; a broken escape stays as it is.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Finds the first parameter named key; false when absent.
bool FindQuery(std::string_view query, std::string_view key, std::string* value) {
  while (!query.empty()) {
    size_t end = query.find('&');
    std::string_view part = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    // Keys are compared after decoding, so an encoded key matches its plain form; the first
    // matching part wins.
    if (Unescape(k) != key) continue;
    // A bare key such as "flag" is found with an empty value; HasQuery passes nullptr because it
    // only asks whether the key is present.
    if (value) *value = eq == std::string_view::npos ? std::string() : Unescape(part.substr(eq + 1));
    return true;
  }
  return false;
}

template <typename J>
std::string DumpEscaped(const J& j) {
  std::string out = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Replacing over the whole dump only touches string content, because <, > and & cannot occur
  // elsewhere in JSON.
  return absl::StrReplaceAll(out, {{"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"}});
}

}  // namespace

std::string Request::QueryValue(std::string_view key) const {
  std::string v;
  FindQuery(query, key, &v);
  return v;
}

bool Request::HasQuery(std::string_view key) const { return FindQuery(query, key, nullptr); }

std::string Request::Header(std::string_view lower_name) const {
  auto it = headers.find(std::string(lower_name));
  return it == headers.end() ? std::string() : it->second;
}

std::string JsonText(const nlohmann::json& j) { return DumpEscaped(j); }
std::string JsonText(const nlohmann::ordered_json& j) { return DumpEscaped(j); }

Response TextAnswer(int status, std::string body) {
  return Response{status, std::string(kTextType), std::move(body), {}};
}
Response JsonAnswer(int status, const nlohmann::json& j) {
  return Response{status, std::string(kJsonType), JsonText(j), {}};
}
Response JsonAnswer(int status, const nlohmann::ordered_json& j) {
  return Response{status, std::string(kJsonType), JsonText(j), {}};
}

Response NotFoundAnswer() { return TextAnswer(404, "404 page not found"); }
Response ForbiddenAnswer() { return TextAnswer(403, "403 forbidden: this route is served on 127.0.0.1 only"); }
Response RedirectAnswer(int status, const std::string& location) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Location", location);
  // Only 301 gets an HTML body; a 307 goes out with just the Location header and no content type.
  if (status == 301) {
    r.content_type = "text/html; charset=utf-8";
    r.body = "<a href=\"" + location + "\">Moved Permanently</a>.\n";
  }
  return r;
}

void Router::Handle(std::string method, std::string path, Handler h, Access a, Exec e) {
  routes_.push_back(Route{std::move(method), std::move(path), false, a, e, std::move(h)});
}

void Router::HandlePrefix(std::string method, std::string prefix, Handler h, Access a, Exec e) {
  routes_.push_back(Route{std::move(method), std::move(prefix), true, a, e, std::move(h)});
}

const Route* Router::Find(std::string_view method, std::string_view path) const {
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (r.method != method) continue;
    if (!r.prefix) {
      // An exact match returns at once, even over a prefix already found; among prefixes of equal
      // length the first one registered stays, because the comparison is strict.
      if (r.path == path) return &r;
    } else if (path.starts_with(r.path) && (!best || r.path.size() > best->path.size())) {
      best = &r;
    }
  }
  return best;
}

Decision Router::Resolve(const Request& req) const {
  Decision d;
  if (const Route* r = Find(req.method, req.path)) {
    // Matching comes before the access check, so a loopback-only path asked on the host listener
    // gets 403, not 404.
    if (r->access == Access::kLoopbackOnly && req.listener != Listener::kLoopback) {
      d.kind = Decision::kForbidden;
      d.status = 403;
    } else {
      d.kind = Decision::kServe;
      d.status = 200;
    }
    d.route = r;
    return d;
  }
  // A trailing slash too many or too few: only towards a route's exact path.
  std::string alt;
  // The length check keeps "/" from being cut to an empty path; "/" tries "//" instead.
  if (req.path.size() > 1 && req.path.back() == '/') {
    alt = req.path.substr(0, req.path.size() - 1);
  } else {
    alt = req.path + "/";
  }
  for (const Route& r : routes_) {
    // Prefix routes' paths count too, so "/debug/pprof" is redirected to the prefix
    // "/debug/pprof/". Access is not checked here; it is checked when the redirected request
    // arrives.
    if (r.method == req.method && r.path == alt) {
      d.kind = Decision::kRedirect;
      d.status = req.method == "GET" ? 301 : 307;
      d.location = alt + (req.query.empty() ? "" : "?" + req.query);
      return d;
    }
  }
  return d;
}

Response Guarded(const Handler& h, const Request& r) {
  try {
    return h(r);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[ERROR][http] handler of %s %s failed: %s\n", r.method.c_str(), r.path.c_str(),
                 e.what());
  } catch (...) {
    std::fprintf(stderr, "[ERROR][http] handler of %s %s failed with an unknown exception\n", r.method.c_str(),
                 r.path.c_str());
  }
  // The trace is taken after the catch, so it shows the path into Guarded rather than the point of
  // the throw.
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  return Response{500, "", "", {}};
}

Response Router::Dispatch(const Request& r) const {
  Decision d = Resolve(r);
  switch (d.kind) {
    case Decision::kServe:
      return Guarded(d.route->handler, r);
    case Decision::kForbidden:
      return ForbiddenAnswer();
    case Decision::kRedirect:
      return RedirectAnswer(d.status, d.location);
    case Decision::kNotFound:
      break;
  }
  return NotFoundAnswer();
}

}  // namespace vexolt::http
