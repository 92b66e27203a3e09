/*
 * Opens hiredis connections, runs single or pipelined commands on them and turns the outcome into
 * CommandResult values. Dial gives a Conn that owns its context; Run and Pipeline block SIGPIPE,
 * talk to the server and pass each raw reply to Finish, which takes ownership of it. A server's
 * error reply fails just its command, while an I/O or protocol failure marks the context, which
 * broken() then reports for good.
 */
#include "store/cache_conn.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <charconv>

#include <fmt/format.h>

#include "common/log.hpp"

namespace store {

namespace {

// hiredis writes with write(2): a peer that closed its end would raise SIGPIPE and end the
// process. The signal is blocked on this thread around the write and a pending one is taken
// away again, so a dead server only fails the command.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // Noted before blocking: a SIGPIPE that was already pending is not from our write, and the
    // destructor must leave it for its owner.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      // The zero timeout makes sigtimedwait poll rather than wait. The signal has to be taken
      // before the old mask returns, because unblocking would deliver it.
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  // The remainder becomes microseconds: 2500 ms gives 2 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

std::string ContextError(const redisContext* c) {
  // hiredis gives a null context when it cannot allocate one, so there is no errstr to read.
  if (c == nullptr) return "out of memory";
  if (c->errstr[0] != '\0') return c->errstr;
  return "connection failed";
}

}  // namespace

std::string Endpoint::Shown() const {
  // The brackets keep the port separable, and ParseEndpoint reads the result back: host ::1 with
  // port 6379 is shown as [::1]:6379.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::optional<Endpoint> ParseEndpoint(std::string_view text) {
  // The last colon splits off the port, so [::1]:6379 gives [::1] and 6379. Without brackets,
  // ::1:6379 leaves a host that still holds colons and is refused below.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  int port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is no digit, so the end check is what refuses
  // 6379x; a number too large for int shows up in ec.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 1 || port > 65535) {
    return std::nullopt;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // a v6 address needs brackets
  }
  for (const char c : host) {
    if (c == '@' || c == '/' || c == '=' || c == ',' || static_cast<unsigned char>(c) <= ' ') {
      return std::nullopt;
    }
  }
  return Endpoint{host.empty() ? "127.0.0.1" : std::string(host), port};
}

std::optional<std::string_view> CommandResult::bulk() const {
  // A nil reply, which GET gives for a missing key, has another type and yields nothing. The view
  // lives only as long as this result holds its reply.
  if (!reply || reply->type != REDIS_REPLY_STRING) return std::nullopt;
  return std::string_view(reply->str, reply->len);
}

std::optional<Conn> Conn::Dial(const Endpoint& at, const DialOptions& options, std::string& error) {
  redisContext* raw =
      options.connect_limit.count() > 0
          ? redisConnectWithTimeout(at.host.c_str(), at.port, ToTimeval(options.connect_limit))
          : redisConnect(at.host.c_str(), at.port);
  if (raw == nullptr || raw->err != 0) {
    error = "dial " + at.Shown() + ": " + ContextError(raw);
    // No Conn owns the context yet, so it is freed by hand; after the next statement conn frees it
    // on each return.
    if (raw != nullptr) redisFree(raw);
    return std::nullopt;
  }
  Conn conn(raw);
  // Set before SELECT, so that command is bounded by the limit as well.
  if (options.io_limit.count() > 0 &&
      redisSetTimeout(raw, ToTimeval(options.io_limit)) != REDIS_OK) {
    error = "dial " + at.Shown() + ": " + ContextError(raw);
    return std::nullopt;
  }
  if (options.select_db) {
    const std::string db = std::to_string(*options.select_db);
    const CommandResult selected = conn.Run({"SELECT", db});
    if (!selected.ok()) {
      error = "select " + db + " on " + at.Shown() + ": " + selected.error;
      return std::nullopt;
    }
  }
  return conn;
}

CommandResult Conn::Finish(redisReply* reply) {
  CommandResult out;
  if (reply == nullptr) {
    out.error = ContextError(ctx_.get());
    return out;
  }
  out.reply.reset(reply);
  if (reply->type == REDIS_REPLY_ERROR) {
    // The text is copied before the reply is freed, and an empty one is replaced because ok()
    // judges success by an empty error.
    out.error.assign(reply->str, reply->len);
    if (out.error.empty()) out.error = "error reply";
    out.reply.reset();
  }
  return out;
}

CommandResult Conn::Run(std::initializer_list<std::string_view> args) {
  return Run(std::vector<std::string_view>(args));
}

CommandResult Conn::Run(const std::vector<std::string_view>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  // Must span the whole call, since redisCommandArgv both writes the command and waits for the
  // reply.
  const SigpipeBlock guard;
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(ctx_.get(), static_cast<int>(argv.size()), argv.data(), lens.data()));
  return Finish(reply);
}

std::vector<CommandResult> Conn::Pipeline(
    const std::vector<std::vector<std::string_view>>& commands) {
  std::vector<CommandResult> out;
  out.reserve(commands.size());
  const SigpipeBlock guard;
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  std::size_t queued = 0;
  for (const auto& args : commands) {
    argv.clear();
    lens.clear();
    for (const auto a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    // Only formats the command into the context's output buffer; the first redisGetReply below
    // writes the buffer out, so guard has to cover that loop too.
    if (redisAppendCommandArgv(ctx_.get(), static_cast<int>(argv.size()), argv.data(),
                               lens.data()) != REDIS_OK) {
      break;
    }
    ++queued;
  }
  for (std::size_t i = 0; i < queued; ++i) {
    void* reply = nullptr;
    if (redisGetReply(ctx_.get(), &reply) != REDIS_OK) reply = nullptr;
    out.push_back(Finish(static_cast<redisReply*>(reply)));
  }
  // Fills up for commands that could not be queued, so the results match the commands one to one:
  // if the third of five fails to queue, the last three say "not sent".
  while (out.size() < commands.size()) {
    out.push_back(CommandResult{nullptr, "not sent: " + ContextError(ctx_.get())});
  }
  return out;
}

bool Conn::broken() const {
  return ctx_->err != 0;
}

std::string Conn::error() const {
  return broken() ? ContextError(ctx_.get()) : std::string();
}

bool Conn::LooksAlive() const {
  if (broken()) return false;
  pollfd p{ctx_->fd, POLLIN, 0};
  // A zero timeout asks without blocking. Only 0, meaning no event, counts as alive; a readable or
  // closed socket gives 1 and a failed poll gives -1.
  return ::poll(&p, 1, 0) == 0;
}

void LogCacheError(std::string_view tag, std::string_view error) {
  common::LogLine(fmt::format("{} {}", tag, error));
}

}  // namespace store
