// What the HTTP server hands to the frame, and what the frame hands back.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace web {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// Where the frame sends the part of a request that waits on a store, a node or a mail service:
// the server's bounded handler pool.
class Offload {
 public:
  virtual ~Offload() = default;
  // Queues `work`; false when the queue is full (then nothing was queued and nothing will run).
  virtual bool Submit(std::function<void()> work) = 0;
};

// One request. The handler fills `response`; the server sets the framing headers
// (Content-Length, Connection) and writes it once the reply is complete.
struct Exchange {
  HttpRequest& request;
  HttpResponse& response;
  std::string remote;  // the client's address as the server sees it, "host:port"
  // Null: the whole request runs on the calling thread.
  Offload* offload = nullptr;
  // Called once, from the pool, when a request handed to `offload` has its reply.
  std::function<void()> finish = {};
  // When set, the reply's body: bytes kept in memory (a compressed static file), which the
  // server writes after the headers without copying them into `response`.
  std::shared_ptr<const std::string> shared_body = {};
  // When not -1: a sealed in-memory file holding the same bytes, owned along with
  // `shared_body`, which the server sends with sendfile(2) so they are not copied from user memory.
  int shared_body_file = -1;
};

// Handles one request on the connection's socket thread. True: the reply is complete on return.
// False: the rest was handed to `exchange.offload`, which calls `exchange.finish` when done.
using Handler = std::function<bool(Exchange&)>;

}  // namespace web
