/*
 * Copies a parsed Beast request into the handlers' Request: the target is split at its first '?',
 * header names are lower-cased with the values of repeated names merged, and the body is moved out
 * of msg.
 */
#include "agent/http/request_from_message.h"

#include <cctype>
#include <string>
#include <string_view>
#include <utility>

namespace vexolt::http {

Request RequestFromMessage(boost::beast::http::request<boost::beast::http::string_body>& msg, Listener listener) {
  Request req;
  req.method = std::string(msg.method_string());
  std::string_view target(msg.target().data(), msg.target().size());
  size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  for (const auto& f : msg) {
    std::string name(f.name_string().data(), f.name_string().size());
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value(f.value().data(), f.value().size());
    // Lower-casing first makes "Accept" and "accept" one key; their values are joined in the order
    // msg holds them, so "a" then "b" gives "a, b".
    auto [it, inserted] = req.headers.emplace(std::move(name), value);
    if (!inserted) it->second += ", " + value;
  }
  req.body = std::move(msg.body());
  req.listener = listener;
  return req;
}

}  // namespace vexolt::http
