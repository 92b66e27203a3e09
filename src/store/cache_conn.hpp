// One connection to a Redis server over hiredis, and the host:port it is opened on.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

struct Endpoint {
  std::string host;
  int port = 0;

  // "host:port", safe to log: parsing refuses anything that could carry credentials.
  std::string Shown() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// "host:port" or "[v6]:port"; an empty host is the local machine. Nothing when malformed,
// including hosts with "@" (user information has no place here and must never be logged).
std::optional<Endpoint> ParseEndpoint(std::string_view text);

struct DialOptions {
  std::chrono::milliseconds connect_limit{0};  // 0: none
  std::chrono::milliseconds io_limit{0};       // read and write limit of each command; 0: none
  std::optional<int> select_db;                // SELECT on open; its failure fails the open
};

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

struct CommandResult {
  ReplyPtr reply;     // null when the command failed
  std::string error;  // the I/O error or the server's error reply; empty on success

  bool ok() const { return error.empty(); }
  // The reply when it is a bulk string (GET of an existing key), else nothing.
  std::optional<std::string_view> bulk() const;
};

class Conn {
 public:
  // Opens a connection; on failure gives nothing and sets error.
  static std::optional<Conn> Dial(const Endpoint& at, const DialOptions& options,
                                  std::string& error);

  // One command with binary-safe arguments.
  CommandResult Run(std::initializer_list<std::string_view> args);
  CommandResult Run(const std::vector<std::string_view>& args);

  // Sends one command per argument list in one write, then reads every reply in order; the
  // results are in the same order. An I/O failure fails that command and all after it.
  std::vector<CommandResult> Pipeline(const std::vector<std::vector<std::string_view>>& commands);

  // After an I/O or protocol failure the connection is unusable and must not go back to a pool.
  bool broken() const;
  // The I/O or protocol error that broke it; "" while it works.
  std::string error() const;
  // A connection that has been idle must have nothing to read; anything readable (the peer's
  // close, a reset) means it died while parked.
  bool LooksAlive() const;

 private:
  struct ContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  explicit Conn(redisContext* c) : ctx_(c) {}
  CommandResult Finish(redisReply* reply);

  std::unique_ptr<redisContext, ContextFree> ctx_;
};

// One diagnostic line of the cache layer: the tag, a blank, the error.
void LogCacheError(std::string_view tag, std::string_view error);

}  // namespace store
