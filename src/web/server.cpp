#include "web/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/worker_pool.hpp"
#include "web/client_address.hpp"
#include "web/framing.hpp"
#include "web/refusal_log.hpp"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using std::chrono::milliseconds;

namespace {

// Period of the TCP keep-alive probes on accepted connections.
constexpr int kTcpKeepAliveSeconds = 180;
// How long a closing connection reads what the client still sends, so that the reply is not
// lost to a reset.
constexpr milliseconds kLinger{1000};

// The shorter of two limits, 0 meaning none.
milliseconds Shorter(milliseconds a, milliseconds b) {
  if (a.count() == 0) return b;
  if (b.count() == 0) return a;
  return std::min(a, b);
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  const std::string host = addr.to_string();
  const std::string port = std::to_string(ep.port());
  return addr.is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

// The address alone, in the form the per-address limit counts (see CanonicalAddress).
std::string AddressText(asio::ip::address addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr.to_string();
}

// A connection refused at accept, before it costs a buffer: a short reply the client can act
// on, without reading its request. Best effort and never blocking: a request already here is
// read away so that the close is less likely to reset the reply; the client may still see only
// a reset.
void RefuseAtAccept(tcp::socket& socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n";
  const int fd = socket.native_handle();
  [[maybe_unused]] const auto n =
      ::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  error_code ignored;
  socket.close(ignored);
}

void SetCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void TuneAccepted(int fd) {
  SetCloseOnExec(fd);
  const int on = 1;
  const int period = kTcpKeepAliveSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool TemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

}  // namespace

namespace detail {

class Connection;

struct Core : std::enable_shared_from_this<Core>, Offload {
  Core(Handler h, const ServerOptions& o)
      : handler(std::move(h)),
        options(o),
        pool(std::make_shared<common::WorkerPool>(o.workers, o.queue)),
        trusted(o.trusted_proxies),
        per_address(o.conns_per_addr),
        body_memory(std::make_shared<BodyMemory>(o.body_memory)),
        refusals(o.refusal_log_interval),
        acceptor(ioc),
        retry(ioc) {}

  bool Submit(std::function<void()> work) override { return pool->Submit(std::move(work)); }

  const Handler handler;
  const ServerOptions options;
  const std::shared_ptr<common::WorkerPool> pool;
  std::atomic<bool> keep_alive{true};
  const TrustedProxies trusted;
  AddressCounter per_address;
  const std::shared_ptr<BodyMemory> body_memory;
  RefusalLog refusals;

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};

  // The listener. The acceptor is used from the socket threads and from whoever closes it.
  std::mutex acceptor_mu;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  milliseconds backoff{0};
  bool listener_stopped = false;
  std::string address;

  std::mutex accept_end_mu;
  std::condition_variable accept_end_cv;
  std::optional<std::string> accept_error;  // set once accepting has ended

  // Open connections; their number is what a graceful stop waits for.
  std::mutex conns_mu;
  std::condition_variable conns_cv;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> conns;
  bool stopping = false;  // no connection is taken and nothing is posted any more
  bool released = false;

  void Accept();
  void OnAccept(const error_code& ec, tcp::socket socket);
  void EndAccept(std::string error);
  std::string ClosedError() const {
    return "accept tcp " + address + ": use of closed network connection";
  }

  bool Register(const std::shared_ptr<Connection>& c);
  void Forget(const Connection* c);
  std::vector<std::shared_ptr<Connection>> Snapshot();
  bool Full();
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Core> core, tcp::socket socket, std::string remote, std::string peer,
             bool via_proxy, std::optional<AddressCounter::Slot> slot)
      : core_(std::move(core)),
        socket_(std::move(socket)),
        deadline_(socket_.get_executor()),
        exchange_{request_, response_, std::move(remote), core_.get(), [this] { OnHandled(); }},
        peer_(std::move(peer)),
        via_proxy_(via_proxy),
        connection_slot_(std::move(slot)) {}

  ~Connection() {
    if (!closed_) {
      error_code ec;
      socket_.close(ec);
      core_->Forget(this);
    }
  }

  auto executor() { return socket_.get_executor(); }

  void Start() { WaitRequest(); }

  // Keep-alive was switched off: an idle connection gets only a short grace.
  void KeepAliveOff() {
    if (closed_ || phase_ != Phase::Idle) return;
    ArmDeadline(Shorter(core_->options.shutdown_idle_grace, core_->options.idle_timeout));
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    phase_ = Phase::Closed;
    deadline_.cancel();
    error_code ec;
    socket_.close(ec);
    parser_.reset();  // a body under way gives back its memory now
    connection_slot_.reset();
    request_slot_.reset();
    core_->Forget(this);
  }

  // On a pool thread, once the work handed to the pool has its reply: the strand takes over.
  void OnHandled() {
    auto self = std::move(handling_);
    asio::post(self->executor(), [self] { self->Write(); });
  }

 private:
  enum class Phase { Idle, Head, Body, Handling, Writing, Closing, Closed };

  void WaitRequest() {
    if (closed_) return;
    phase_ = Phase::Idle;
    if (buffer_.size() > 0) {  // a pipelined request is already here
      ReadHeader();
      return;
    }
    buffer_.shrink_to_fit();  // an idle connection holds no buffer
    const auto& o = core_->options;
    ArmDeadline(core_->keep_alive ? o.idle_timeout
                                  : Shorter(o.shutdown_idle_grace, o.idle_timeout));
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      if (ec) {
        self->Close();
      } else {
        self->ReadHeader();
      }
    });
  }

  void ReadHeader() {
    if (closed_) return;
    phase_ = Phase::Head;
    parser_.emplace();
    parser_->header_limit(core_->options.header_limit);
    // The body's limit depends on who sends it, which the frame tells from the head.
    parser_->body_limit(boost::none);
    request_started_ = std::chrono::steady_clock::now();
    ArmDeadline(Shorter(core_->options.head_timeout, core_->options.read_timeout));
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnHeader(ec); });
  }

  // The head is here: the frame decides on it before any byte of the body is stored.
  void OnHeader(const error_code& ec) {
    if (ec) {
      Fail(ec);
      return;
    }
    phase_ = Phase::Body;
    // The read limit still counts from the request's first byte.
    if (const auto limit = core_->options.read_timeout; limit.count() > 0) {
      const auto spent = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() -
                                                                  request_started_);
      ArmDeadline(std::max(limit - spent, milliseconds{1}));
    } else {
      ArmDeadline(limit);
    }
    request_ = HttpRequest{};
    request_.base() = std::move(parser_->get().base());
    response_ = HttpResponse{http::status::ok, request_.version()};
    exchange_.shared_body.reset();
    exchange_.shared_body_file = -1;
    exchange_.state.reset();
    exchange_.client = peer_;
    if (via_proxy_ && !AdmitForwardedClient()) return;

    auto verdict = HeadVerdict::kFullBody;
    if (core_->handler.head && !common::Catch([&] { verdict = core_->handler.head(exchange_); })) {
      response_ =
          PlainResponse(http::status::internal_server_error, "Server Error", request_.version());
      exchange_.shared_body.reset();
      exchange_.shared_body_file = -1;
      verdict = HeadVerdict::kAnswered;
    }
    if (verdict == HeadVerdict::kAnswered) {
      Answer();
      return;
    }
    if (parser_->is_done()) {
      Dispatch();
      return;
    }
    const bool full = verdict == HeadVerdict::kFullBody;
    if (!BeginBody(full ? core_->options.body_limit : core_->options.open_body_limit, full)) {
      return;
    }
    if (request_.version() >= 11 && beast::iequals(request_[http::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = shared_from_this()](const error_code& e, std::size_t) {
                          if (e) {
                            self->Close();
                          } else {
                            self->ReadBody();
                          }
                        });
      return;
    }
    ReadBody();
  }

  // Behind a trusted proxy: the client it names holds a slot while its request is under way.
  bool AdmitForwardedClient() {
    std::vector<std::string_view> lines;
    const auto range = request_.equal_range("X-Forwarded-For");
    for (auto it = range.first; it != range.second; ++it) lines.push_back(it->value());
    const auto client = ForwardedClient(lines, core_->trusted);
    if (!client) return true;  // the proxy's own request
    exchange_.client = *client;
    request_slot_ = core_->per_address.Take(*client);
    if (request_slot_) return true;
    core_->refusals.Note("http_conns_per_addr",
                         fmt::format("a request from {} through {} ({} under way)", *client, peer_,
                                     core_->per_address.limit()));
    // The proxy's connection stays open for its other clients unless a body is on the way.
    response_ = HttpResponse{http::status::service_unavailable, request_.version()};
    response_.set(http::field::content_type, "text/plain; charset=utf-8");
    response_.set(http::field::retry_after, "1");
    response_.body() = "503 Service Unavailable";
    Answer();
    return false;
  }

  // The body is taken in within `limit`; false when it is refused (the refusal is under way).
  bool BeginBody(std::uint64_t limit, bool logged_in) {
    const char* setting = logged_in ? "http_body_limit" : "http_open_body_limit";
    const auto length = parser_->content_length();
    if (length && *length > limit) {
      core_->refusals.Note(setting,
                           fmt::format("a body of {} bytes from {}", *length, exchange_.client));
      WriteError(http::status::payload_too_large, "413 Request Entity Too Large");
      return false;
    }
    body_limit_setting_ = setting;
    parser_->body_limit(limit);
    SpoolPlan plan{core_->options.body_spill, core_->body_memory, logged_in};
    BodySpool& body = parser_->get().body();
    if (body.Begin(length ? std::optional<std::uint64_t>(*length) : std::nullopt, plan)) {
      return true;
    }
    if (body.error().empty()) {
      core_->refusals.Note("http_body_memory",
                           fmt::format("a body from {} (bodies in memory: {} bytes)",
                                       exchange_.client, core_->body_memory->used()));
      WriteError(http::status::service_unavailable, "503 Service Unavailable", true);
    } else {
      core_->refusals.Note("temporary files", body.error());
      WriteError(http::status::internal_server_error, "500 Internal Server Error");
    }
    return false;
  }

  void ReadBody() {
    if (closed_) return;
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](const error_code& ec, std::size_t) {
                       if (ec) {
                         self->Fail(ec);
                       } else {
                         self->Dispatch();
                       }
                     });
  }

  // A request that could not be read: the client gets a reason when it is one it can fix.
  void Fail(const error_code& ec) {
    if (ec == http::error::header_limit) {
      core_->refusals.Note("http_header_limit", "a request head from " + peer_);
      WriteError(http::status::request_header_fields_too_large,
                 "431 Request Header Fields Too Large");
    } else if (ec == http::error::body_limit) {
      core_->refusals.Note(body_limit_setting_, "a chunked body from " + exchange_.client);
      WriteError(http::status::payload_too_large, "413 Request Entity Too Large");
    } else if (phase_ == Phase::Body && parser_ && !parser_->get().body().error().empty()) {
      core_->refusals.Note("temporary files", parser_->get().body().error());
      WriteError(http::status::internal_server_error, "500 Internal Server Error");
    } else if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      WriteError(http::status::bad_request, "400 Bad Request");
    } else {
      Close();  // the peer went away, or a time limit ran out
    }
  }

  // The reply was made from the head: an unread body is not stored, and closes the connection.
  void Answer() {
    body_unread_ = !parser_->is_done();
    parser_.reset();
    Write();
  }

  // Runs the handler on this socket thread; the part of it that waits on a store goes to the
  // pool, and the connection waits (holding itself) until the pool finishes it.
  void Dispatch() {
    if (closed_) return;
    phase_ = Phase::Handling;
    ArmDeadline(milliseconds{0});
    request_.body() = std::move(parser_->get().body());
    parser_.reset();
    handling_ = shared_from_this();
    bool complete = true;
    if (!common::Catch([&] { complete = core_->handler.serve(exchange_); })) {
      response_ = HttpResponse{http::status::internal_server_error, request_.version()};
      response_.set(http::field::content_type, "text/plain; charset=utf-8");
      response_.body() = "Server Error";
      exchange_.shared_body.reset();
      exchange_.shared_body_file = -1;
      complete = true;
    }
    if (!complete) return;
    handling_.reset();
    Write();
  }

  void Write() {
    if (closed_) return;
    phase_ = Phase::Writing;
    const bool keep = FrameResponse(request_, response_,
                                    core_->keep_alive && !std::exchange(body_unread_, false));
    ArmDeadline(core_->options.write_timeout);
    if (exchange_.shared_body) {
      WriteShared(keep);
      return;
    }
    http::async_write(socket_, response_,
                      [self = shared_from_this(), keep](const error_code& ec, std::size_t) {
                        self->OnWrite(ec, keep);
                      });
  }

  // The headers, then the shared bytes, never copied: from their sealed file when they have one,
  // else in one gathered write.
  void WriteShared(bool keep) {
    shared_body_ = std::move(exchange_.shared_body);
    const int file = std::exchange(exchange_.shared_body_file, -1);
    const bool head = request_.method() == http::verb::head;
    response_.content_length(shared_body_->size());
    std::ostringstream header;
    header << response_.base();
    header_text_ = std::move(header).str();
    error_code ec;
    if (file >= 0 && !head) socket_.native_non_blocking(true, ec);
    if (file >= 0 && !head && !ec) {
      header_sent_ = 0;
      body_sent_ = 0;
      SendFile(file, keep);
      return;
    }
    std::array<asio::const_buffer, 2> buffers{
        asio::buffer(header_text_), head ? asio::const_buffer() : asio::buffer(*shared_body_)};
    asio::async_write(socket_, buffers,
                      [self = shared_from_this(), keep](const error_code& ec, std::size_t) {
                        self->shared_body_.reset();
                        self->OnWrite(ec, keep);
                      });
  }

  // The headers with send(2), marked as followed by more so they leave in the body's first
  // segment, then the body from its sealed file with sendfile(2): the kernel takes the file's
  // pages instead of copying the bytes from this process. Resumes when the socket is
  // writable again; the write deadline armed by Write() still closes a stalled connection.
  void SendFile(int file, bool keep) {
    if (closed_) {
      shared_body_.reset();
      return;
    }
    const int sock = socket_.native_handle();
    const std::size_t total = shared_body_->size();
    while (header_sent_ < header_text_.size() || body_sent_ < total) {
      ssize_t n = 0;
      if (header_sent_ < header_text_.size()) {
        n = ::send(sock, header_text_.data() + header_sent_, header_text_.size() - header_sent_,
                   MSG_NOSIGNAL | (total > 0 ? MSG_MORE : 0));
        if (n > 0) header_sent_ += static_cast<std::size_t>(n);
      } else {
        auto offset = static_cast<off_t>(body_sent_);
        n = ::sendfile(sock, file, &offset, total - body_sent_);
        if (n > 0) body_sent_ += static_cast<std::size_t>(n);
      }
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        socket_.async_wait(tcp::socket::wait_write,
                           [self = shared_from_this(), file, keep](const error_code& ec) {
                             if (ec) {
                               self->shared_body_.reset();
                               self->Close();
                             } else {
                               self->SendFile(file, keep);
                             }
                           });
        return;
      }
      // An error, or a file shorter than announced: the reply cannot be completed.
      shared_body_.reset();
      Close();
      return;
    }
    shared_body_.reset();
    OnWrite(error_code{}, keep);
  }

  void OnWrite(const error_code& ec, bool keep) {
    // The request is over: its body (memory or file), its state and its client's slot go.
    request_ = {};
    response_ = {};
    exchange_.state.reset();
    request_slot_.reset();
    if (ec) {
      Close();
      return;
    }
    if (!keep) {
      LingerClose();
      return;
    }
    WaitRequest();
  }

  void WriteError(http::status status, const std::string& text, bool retry_later = false) {
    if (closed_) return;
    phase_ = Phase::Writing;
    response_ = PlainResponse(status, text);
    if (retry_later) response_.set(http::field::retry_after, "1");
    ArmDeadline(core_->options.write_timeout);
    http::async_write(socket_, response_,
                      [self = shared_from_this()](const error_code& ec, std::size_t) {
                        self->OnWrite(ec, false);
                      });
  }

  // Half-closes, then reads what the client still sends until it closes too, a short time
  // passed or the drain limit was read, so that unread request bytes do not turn the close into
  // a reset.
  void LingerClose() {
    if (closed_) return;
    phase_ = Phase::Closing;
    parser_.reset();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      Close();
      return;
    }
    ArmDeadline(kLinger);
    drained_ = 0;
    Drain();
  }

  void Drain() {
    if (closed_) return;
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(16 * 1024),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ >= self->core_->options.drain_limit) {
                                self->Close();
                              } else {
                                self->Drain();
                              }
                            });
  }

  // 0: no limit. Arming again replaces the previous limit.
  void ArmDeadline(milliseconds limit) {
    if (closed_) return;
    const auto generation = ++deadline_generation_;
    if (limit.count() == 0) {
      deadline_.cancel();
      return;
    }
    deadline_.expires_after(limit);
    deadline_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
      if (!ec && generation == self->deadline_generation_) self->Expire();
    });
  }

  void Expire() {
    if (phase_ == Phase::Head) {
      core_->refusals.Note("http_head_timeout_ms",
                           "a connection from " + peer_ + " that sent part of a request head");
    }
    Close();
  }

  const std::shared_ptr<Core> core_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  std::uint64_t deadline_generation_ = 0;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<SpoolBody>> parser_;
  HttpRequest request_;
  HttpResponse response_;
  Exchange exchange_;
  const std::string peer_;                               // the peer's address (see AddressText)
  const bool via_proxy_;                                 // the peer is a trusted proxy
  std::optional<AddressCounter::Slot> connection_slot_;  // the peer's, for the connection's life
  std::optional<AddressCounter::Slot> request_slot_;    // behind a proxy: the client's, per request
  const char* body_limit_setting_ = "http_body_limit";  // the limit the body is read within
  std::chrono::steady_clock::time_point request_started_;  // its first byte was here
  bool body_unread_ = false;  // the reply was made from the head and the body never read
  std::size_t drained_ = 0;   // bytes read away while closing
  std::shared_ptr<Connection> handling_;            // held while the pool works on the request
  std::shared_ptr<const std::string> shared_body_;  // while it is written
  std::string header_text_;
  std::size_t header_sent_ = 0;  // of header_text_, while a body goes out with sendfile(2)
  std::size_t body_sent_ = 0;
  Phase phase_ = Phase::Idle;
  bool closed_ = false;

  friend struct Core;
};

void Core::Accept() {
  std::lock_guard lock(acceptor_mu);
  if (listener_stopped) {
    EndAccept(ClosedError());
    return;
  }
  auto on_accept = [self = shared_from_this()](const error_code& ec, tcp::socket socket) {
    self->OnAccept(ec, std::move(socket));
  };
  // A connection's handlers never run at once: one socket thread runs them in turn by itself,
  // several need a strand per connection.
  if (options.io_threads > 1) {
    acceptor.async_accept(asio::make_strand(ioc), std::move(on_accept));
  } else {
    acceptor.async_accept(ioc.get_executor(), std::move(on_accept));
  }
}

void Core::OnAccept(const error_code& ec, tcp::socket socket) {
  if (ec) {
    std::unique_lock lock(acceptor_mu);
    if (listener_stopped || ec == asio::error::operation_aborted) {
      lock.unlock();
      EndAccept(ClosedError());
    } else if (TemporaryAcceptError(ec)) {
      // Out of descriptors or memory: wait for some to be freed, as a busy server must.
      backoff = backoff.count() == 0 ? milliseconds{5} : std::min(backoff * 2, milliseconds{1000});
      common::Logf("http: Accept error: accept tcp {}: {}; retrying in {}ms", address, ec.message(),
                   backoff.count());
      retry.expires_after(backoff);
      retry.async_wait([self = shared_from_this()](const error_code& e) {
        if (e) {
          self->EndAccept(self->ClosedError());
        } else {
          self->Accept();
        }
      });
    } else {
      lock.unlock();
      EndAccept("accept tcp " + address + ": " + ec.message());
    }
    return;
  }
  {
    std::lock_guard lock(acceptor_mu);
    backoff = milliseconds{0};
  }
  error_code remote_ec;
  const auto remote = socket.remote_endpoint(remote_ec);
  const std::string peer = remote_ec ? std::string() : AddressText(remote.address());
  if (Full()) {
    RefuseAtAccept(socket);
    refusals.Note("http_max_conns",
                  fmt::format("a connection from {} ({} open)", peer, options.max_conns));
    Accept();
    return;
  }
  // A trusted proxy's own connections are not limited per address: its requests count for the
  // clients it names.
  const bool via_proxy = !peer.empty() && trusted.Contains(peer);
  std::optional<AddressCounter::Slot> slot;
  if (!peer.empty() && !via_proxy) {
    slot = per_address.Take(peer);
    if (!slot) {
      RefuseAtAccept(socket);
      refusals.Note("http_conns_per_addr",
                    fmt::format("a connection from {} ({} open)", peer, per_address.limit()));
      Accept();
      return;
    }
  }
  TuneAccepted(socket.native_handle());
  auto conn = std::make_shared<Connection>(shared_from_this(), std::move(socket),
                                           remote_ec ? std::string() : EndpointText(remote), peer,
                                           via_proxy, std::move(slot));
  if (Register(conn)) {
    asio::dispatch(conn->executor(), [conn] { conn->Start(); });
  } else {
    conn->Close();
  }
  Accept();
}

void Core::EndAccept(std::string error) {
  {
    std::lock_guard lock(accept_end_mu);
    if (accept_error) return;
    accept_error = std::move(error);
  }
  accept_end_cv.notify_all();
}

bool Core::Register(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(conns_mu);
  if (stopping) return false;
  conns.emplace(c.get(), c);
  return true;
}

bool Core::Full() {
  std::lock_guard lock(conns_mu);
  return conns.size() >= options.max_conns;
}

void Core::Forget(const Connection* c) {
  std::lock_guard lock(conns_mu);
  if (conns.erase(c) != 0 && conns.empty()) conns_cv.notify_all();
}

std::vector<std::shared_ptr<Connection>> Core::Snapshot() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(conns_mu);
  for (const auto& [_, weak] : conns) {
    if (auto c = weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace detail

HttpServer::HttpServer(Handler handler, ServerOptions options)
    : core_(std::make_shared<detail::Core>(std::move(handler), options)) {}

HttpServer::~HttpServer() {
  Stop();
}

std::string HttpServer::Start(int listen_fd) {
  auto& core = *core_;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    const std::string error = std::strerror(errno);
    ::close(listen_fd);
    return error;
  }
  SetCloseOnExec(listen_fd);
  // sendfile(2) has no MSG_NOSIGNAL: a client gone mid-reply must fail the write, not end us.
  std::signal(SIGPIPE, SIG_IGN);
  {
    std::lock_guard lock(core.acceptor_mu);
    error_code ec;
    core.acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listen_fd, ec);
    if (ec) {
      ::close(listen_fd);
      return ec.message();
    }
    const auto local = core.acceptor.local_endpoint(ec);
    core.address = ec ? std::string() : EndpointText(local);
  }
  core.Accept();
  const std::size_t n = std::max<std::size_t>(core.options.io_threads, 1);
  for (std::size_t i = 0; i < n; ++i) {
    io_threads_.emplace_back([core = core_] {
      for (;;) {
        try {
          core->ioc.run();
          return;
        } catch (const std::exception& e) {
          common::LogLine(std::string("http: socket thread: ") + e.what());
        }
      }
    });
  }
  return {};
}

std::string HttpServer::WaitAcceptEnd() {
  auto& core = *core_;
  std::unique_lock lock(core.accept_end_mu);
  core.accept_end_cv.wait(lock, [&] { return core.accept_error.has_value(); });
  return *core.accept_error;
}

std::error_code HttpServer::CloseListener() {
  auto& core = *core_;
  std::lock_guard lock(core.acceptor_mu);
  if (core.listener_stopped) return std::make_error_code(std::errc::invalid_argument);
  core.listener_stopped = true;
  core.retry.cancel();
  error_code ec;
  core.acceptor.close(ec);
  return ec ? std::error_code(ec.value(), std::system_category()) : std::error_code();
}

int HttpServer::DupListener(std::error_code& error) const {
  auto& core = *core_;
  std::lock_guard lock(core.acceptor_mu);
  if (core.listener_stopped || !core.acceptor.is_open()) {
    error = std::make_error_code(std::errc::bad_file_descriptor);
    return -1;
  }
  const int fd = ::fcntl(core.acceptor.native_handle(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) error = std::error_code(errno, std::system_category());
  return fd;
}

std::string HttpServer::ListenerAddress() const {
  std::lock_guard lock(core_->acceptor_mu);
  return core_->address;
}

void HttpServer::SetKeepAlivesEnabled(bool on) {
  core_->keep_alive = on;
  if (on) return;
  for (const auto& c : core_->Snapshot()) asio::post(c->executor(), [c] { c->KeepAliveOff(); });
}

std::size_t HttpServer::OpenConnections() const {
  std::lock_guard lock(core_->conns_mu);
  return core_->conns.size();
}

void HttpServer::WaitConnections() {
  auto& core = *core_;
  std::unique_lock lock(core.conns_mu);
  core.conns_cv.wait(lock, [&] { return core.conns.empty() || core.released; });
}

void HttpServer::ReleaseWait() {
  {
    std::lock_guard lock(core_->conns_mu);
    core_->released = true;
  }
  core_->conns_cv.notify_all();
}

void HttpServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  auto& core = *core_;
  std::vector<std::shared_ptr<detail::Connection>> open;
  {
    std::lock_guard lock(core.conns_mu);
    core.stopping = true;
    for (const auto& [_, weak] : core.conns) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  {
    std::lock_guard lock(core.acceptor_mu);
    core.listener_stopped = true;
    core.retry.cancel();
    error_code ec;
    core.acceptor.close(ec);
  }
  // Cut what is still open; the socket threads end once nothing is pending.
  for (auto& c : open) asio::post(c->executor(), [c] { c->Close(); });
  open.clear();
  core.work.reset();
  for (auto& t : io_threads_) t.join();
  io_threads_.clear();
  core.pool->Stop();
  core.EndAccept(core.ClosedError());
}

}  // namespace web
