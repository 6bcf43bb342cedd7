#pragma once
// A request as the handlers see it, from the message that the HTTP parser read.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "agent/http/router.h"

namespace vexolt::http {

// Method and target as sent (the target split at its first '?' into path and query),
// header names in lower case with the values of a repeated header joined by ", ", the body
// moved out of msg, and the listener it came in on.
Request RequestFromMessage(boost::beast::http::request<boost::beast::http::string_body>& msg, Listener listener);

}  // namespace vexolt::http
