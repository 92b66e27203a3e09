// The framing headers the server adds to every reply, kept apart from the sockets so they can be
// checked on their own.
#pragma once

#include <ctime>
#include <string>

#include "web/http.hpp"

namespace web {

// Makes `response` ready to be written as the answer to `request`: the request's HTTP version,
// Content-Length from the body (a HEAD reply keeps the length and drops the body; 1xx, 204 and
// 304 carry no body), the Connection header, and Date when the handler set none. Returns whether
// the connection stays open afterwards: only when `keep_alive` allows it and neither side asked
// to close.
bool FrameResponse(const HttpRequest& request, HttpResponse& response, bool keep_alive);

// A reply the server writes by itself (bad request, too large, handler fault); the connection is
// closed after it.
HttpResponse PlainResponse(http::status status, const std::string& text, unsigned version = 11);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(std::time_t t);

}  // namespace web
