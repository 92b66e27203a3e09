// A general Redis client on one server, with a small pool of its own, as a request thread uses
// it for plain commands. `RedisClient` is the one on the announcement-cache server, used to scan
// for and delete the cached pages of one announcement.
//
// Scan and Del give their error in the outcome (empty on success) and log nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/cache_pool.hpp"

namespace store {

struct [[nodiscard]] ScanPage {
  std::vector<std::string> keys;
  std::uint64_t cursor = 0;  // 0 when the scan is complete
  std::string error;         // empty on success
};

// A deletion of keys: how many were there and went, or why it failed. Also the outcome of the
// purges built on it (records/redis_repair.hpp, DelByCodePattern).
struct [[nodiscard]] DelResult {
  std::int64_t deleted = 0;
  std::string error;  // empty on success

  bool ok() const { return error.empty(); }
};

class CacheClient {
 public:
  CacheClient() = default;
  CacheClient(const CacheClient&) = delete;
  CacheClient& operator=(const CacheClient&) = delete;

  // Points the client at a server (database 0, no password); replaces any earlier one.
  void Open(const Endpoint& at);

  // SCAN cursor MATCH match COUNT count.
  ScanPage Scan(std::uint64_t cursor, std::string_view match, std::int64_t count) const;
  // DEL with every key in one command.
  DelResult Del(const std::vector<std::string>& keys) const;

  // The options of the pool such a client keeps (also used by the bloom clients).
  static PoolOptions ClientPoolOptions(const Endpoint& at);

  std::shared_ptr<CachePool> pool() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<CachePool> pool_;
};

// The error of a client that was never opened.
inline constexpr std::string_view kClientNull = "Redis Client is Null";

extern CacheClient RedisClient;

}  // namespace store
