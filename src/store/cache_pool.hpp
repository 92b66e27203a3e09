// A bounded pool of Redis connections, shared by every request thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "store/cache_conn.hpp"

namespace store {

struct PoolOptions {
  using Clock = std::chrono::steady_clock;

  Endpoint endpoint;
  DialOptions dial;
  int max_open = 0;                      // connections open at once; 0: no limit
  int max_idle = 0;                      // idle connections kept for reuse
  std::chrono::seconds idle_timeout{0};  // an idle connection older than this is closed; 0: never
  bool wait = false;                     // when full: wait for a free connection, or fail at once
  std::chrono::milliseconds wait_limit{0};  // how long a waiting caller waits; 0: as long as needed
  std::function<Clock::time_point()> clock;  // tests replace the clock of the idle timeout
  std::string health_name;  // failures to open and broken connections are noted under it
};

// Connections are opened lazily, on first use, and given back by the Lease that holds one. A
// connection that failed is closed rather than given back, so the next caller opens a fresh one
// and the pool recovers by itself once the server answers again.
class CachePool {
  struct State;

 public:
  explicit CachePool(PoolOptions options);
  ~CachePool();
  CachePool(const CachePool&) = delete;
  CachePool& operator=(const CachePool&) = delete;

  class Lease {
   public:
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) noexcept;
    ~Lease();

    explicit operator bool() const { return conn_.has_value(); }
    Conn& conn() { return *conn_; }
    // Why no connection could be had: the open failed, or the pool is full.
    const std::string& error() const { return error_; }

   private:
    friend class CachePool;
    Lease(std::shared_ptr<State> pool, Conn conn);
    explicit Lease(std::string error) : error_(std::move(error)) {}
    void GiveBack();

    std::shared_ptr<State> pool_;
    std::optional<Conn> conn_;
    std::string error_;
  };

  Lease Get();

  struct Stats {
    int open = 0;     // connections in use or idle
    int idle = 0;     // of those, parked in the pool
    int waiting = 0;  // callers waiting for a free connection
  };
  Stats stats() const;

  const PoolOptions& options() const;

 private:
  std::shared_ptr<State> state_;
};

// The failure texts of a full pool.
inline constexpr std::string_view kPoolExhausted = "connection pool exhausted";
inline constexpr std::string_view kPoolTimeout = "connection pool timeout";

}  // namespace store
