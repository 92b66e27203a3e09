// Bloom-filter clients, one per filter name, on servers with the RedisBloom module. New
// announcements register their URL ("href") and cleaned text ("detail") for duplicate detection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/cache_conn.hpp"

namespace store {

// Replaces the clients by one per "name=host:port" entry (database 0, no password).
std::optional<std::string> InitBloomRedisClient(std::string_view addrs);

// A registration: taken (the key new to the filter or already in it), or failed with the error.
struct [[nodiscard]] BloomAdd {
  bool added = false;  // the key was new to the filter
  std::string error;   // empty on success

  bool ok() const { return error.empty(); }
};

// BF.ADD name key on the client of that name. Errors go to the caller only, never to the log;
// with no client for the name the error is "Redis Client is Null".
BloomAdd AddBloomRedis(std::string_view name, std::string_view key);

// Each client's filter name and server, for the health check.
std::vector<std::pair<std::string, Endpoint>> BloomEndpoints();

}  // namespace store
