#pragma once
// A small HTTP client for end-to-end tests (libcurl): one request with a bounded time,
// redirects not followed, proxies ignored.

#include <string>

namespace vexolt::testing {

struct HttpAnswer {
  long status = 0;  // 0 when the request failed
  std::string body;
  std::string content_type;
  std::string location;
};

HttpAnswer Fetch(const std::string& method, const std::string& url, const std::string& body = "",
                 long timeout_ms = 20000);
// The body of a GET within 5 s; "" on any transport failure.
std::string HttpGet(const std::string& url);

}  // namespace vexolt::testing
