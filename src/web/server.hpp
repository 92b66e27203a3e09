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
  std::uint64_t body_limit = 64ull << 20;  // larger request bodies get 413
  std::uint32_t header_limit = 1u << 20;   // larger request headers get 431
  // 0 switches a limit off.
  std::chrono::milliseconds idle_timeout{90'000};   // open connection waiting for a request
  std::chrono::milliseconds read_timeout{300'000};  // one request, from its first byte
  std::chrono::milliseconds write_timeout{300'000};
  // Once keep-alive is off, an idle connection is closed after this; a request that arrives
  // before (a client that already sent it) is still served.
  std::chrono::milliseconds shutdown_idle_grace{2'000};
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
