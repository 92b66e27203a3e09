// What the HTTP server hands to the frame, and what the frame hands back.
#pragma once

#include <functional>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace web {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// One request on a worker thread. The handler fills `response`; the server sets the framing
// headers (Content-Length, Connection) and writes it after the handler returns.
struct Exchange {
  HttpRequest& request;
  HttpResponse& response;
  std::string remote;  // the client's address as the server sees it, "host:port"
};

using Handler = std::function<void(Exchange&)>;

}  // namespace web
