#pragma once
// A GET request as the server hands it to the router, for tests that call routes directly.

#include <string>
#include <utility>

#include "agent/http/router.h"

namespace vexolt::testing {

inline http::Request GetRequest(std::string path, std::string query = "",
                                http::Listener listener = http::Listener::kLoopback) {
  http::Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.query = std::move(query);
  r.listener = listener;
  return r;
}

}  // namespace vexolt::testing
