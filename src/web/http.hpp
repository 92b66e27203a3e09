// What the HTTP server hands to the frame, and what the frame hands back.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web/body_spool.hpp"

namespace web {

namespace http = boost::beast::http;

// A request's body is in memory while small, else in a temporary file (BodySpool).
using HttpRequest = http::request<SpoolBody>;
using HttpResponse = http::response<http::string_body>;

struct RequestState;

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
  // The client's address, without a port: the peer's, or behind a trusted proxy the client it
  // names in X-Forwarded-For. What logs and per-client limits go by.
  std::string client = {};
  // The frame's state of this request, from its head to its reply.
  std::shared_ptr<RequestState> state = {};
};

// What the frame makes of a request's head, before any byte of its body is stored.
enum class HeadVerdict {
  // `response` is the whole reply. The body is not stored: when the request has one, a little
  // of it is read away so that the client sees the reply, and the connection closes after it.
  kAnswered,
  // Read the body within the small limit of clients without a logged-in user.
  kOpenBody,
  // Read the body within the full limit.
  kFullBody,
};

// Handles one request on the connection's socket thread, in two steps. `head` (optional: every
// body is then read within the full limit) sees the request without its body. `serve` runs
// once the body is read: true when the reply is complete on return, false when the rest was
// handed to `exchange.offload`, which calls `exchange.finish` when done.
struct Handler {
  using Head = std::function<HeadVerdict(Exchange&)>;
  using Serve = std::function<bool(Exchange&)>;

  Handler() = default;
  Handler(Head h, Serve s) : head(std::move(h)), serve(std::move(s)) {}
  // A handler that needs no head step.
  template <class F>
  requires std::is_invocable_r_v<bool, F&, Exchange&> Handler(F f) : serve(std::move(f)) {}

  Head head;
  Serve serve;
};

}  // namespace web
