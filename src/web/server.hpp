// The HTTP/1.1 server: socket threads read requests, run the handler and write replies; a
// handler that waits on a store hands its work to the server's bounded pool (see Exchange). It
// serves on a listening socket made elsewhere (see endless.hpp), and exposes what a graceful
// stop needs: close the listener, switch keep-alive off, count and await the open connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "web/http.hpp"

namespace web {

// Every bound the server keeps; each is a setting of config.json (see README).
struct ServerOptions {
  // Handler threads: as many requests as may wait on stores at once (http_workers).
  std::size_t workers = 64;
  // Requests waiting for a handler thread; past it they get 503 with Retry-After instead of
  // queueing without end (http_queue).
  std::size_t queue = 1024;
  // Socket threads: one keeps a two-core machine's other core for the handlers (http_io_threads).
  std::size_t io_threads = 1;
  // Open connections; one more is answered 503 and closed at accept, before it costs a buffer
  // (http_max_conns).
  std::size_t max_conns = 10'000;
  // Open connections from one client address, so that one client cannot take every slot; one
  // more is refused as past max_conns (http_conns_per_addr). Behind a trusted proxy: requests
  // under way per client it names.
  std::size_t conns_per_addr = 256;
  // Balancers whose X-Forwarded-For names the client, for the per-address limit and the logs;
  // their own connections are not limited per address (trusted_proxies).
  std::vector<std::string> trusted_proxies;
  // Larger request heads get 431: what a client may make us hold before we know who it is
  // (http_header_limit).
  std::uint32_t header_limit = 64u << 10;
  // Bodies of a logged-in user's requests; larger ones get 413 (http_body_limit).
  std::uint64_t body_limit = 64ull << 20;
  // Bodies of requests without a logged-in user (the login form and the other open posts);
  // larger ones get 413 (http_open_body_limit).
  std::uint64_t open_body_limit = 64u << 10;
  // Larger bodies go to a temporary file as they arrive: what one body holds in memory
  // (http_body_spill).
  std::size_t body_spill = 256u << 10;
  // Bytes of bodies held in memory across all connections. Past it a new body of a client
  // without a logged-in user gets 503 with Retry-After; a logged-in user's goes to a temporary
  // file from its first byte (http_body_memory).
  std::uint64_t body_memory = 64ull << 20;
  // Of a request answered from its head (a refusal), at most this much of the body is read and
  // dropped before the close, so that the client reads the reply rather than a reset
  // (http_drain_limit).
  std::size_t drain_limit = 64u << 10;
  // 0 switches a limit off.
  std::chrono::milliseconds idle_timeout{90'000};  // open connection waiting for a request
  // Receiving a request head, from its first byte: a client that sends half a head is dropped
  // at it (http_head_timeout_ms).
  std::chrono::milliseconds head_timeout{15'000};
  std::chrono::milliseconds read_timeout{300'000};  // one request, from its first byte
  std::chrono::milliseconds write_timeout{300'000};
  // Once keep-alive is off, an idle connection is closed after this; a request that arrives
  // before (a client that already sent it) is still served.
  std::chrono::milliseconds shutdown_idle_grace{2'000};
  // At most one log line per limit in this time, counting the refusals since the last one, so
  // that a flood does not flood the log (http_refusal_log_ms).
  std::chrono::milliseconds refusal_log_interval{10'000};
};

namespace detail {
struct Core;
}

class HttpServer {
 public:
  HttpServer(Handler handler, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Takes over the listening socket `fd` and starts accepting on it. Error text, or empty.
  std::string Start(int listen_fd);

  // Blocks until accepting has ended (the listener was closed, or accept failed for good) and
  // returns the error that ended it.
  std::string WaitAcceptEnd();

  // Stops accepting. A second call fails with EINVAL and does nothing.
  std::error_code CloseListener();

  // A duplicate of the listening socket (close-on-exec), or -1 with `error` set.
  int DupListener(std::error_code& error) const;

  // The listening address as "host:port" ("[::]:8080").
  std::string ListenerAddress() const;

  // Off: every connection ends after its current request; idle ones are closed.
  void SetKeepAlivesEnabled(bool on);

  std::size_t OpenConnections() const;

  // Blocks until no connection is open, or until ReleaseWait.
  void WaitConnections();
  void ReleaseWait();

  // Ends the socket threads and the workers; connections still open are cut, a handler still
  // running is left to finish on its own thread. Idempotent.
  void Stop();

 private:
  std::shared_ptr<detail::Core> core_;
  std::vector<std::thread> io_threads_;
  bool stopped_ = false;
};

}  // namespace web
