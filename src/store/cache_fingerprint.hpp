// Fingerprint stores of announcements: one keyed by the hash of the announcement URL, spread
// over 16 databases ("title_repeat_fulljudgement"), one keyed by the content fingerprint
// ("shaid"). Their connections have 2-second connect, read and write limits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "store/cache_pool.hpp"

namespace store {

// Replaces the fingerprint pools by one pool per "code=host:port" entry: no limit on open
// connections, at most 256 idle ones, closed after 120 idle seconds, callers never wait.
std::optional<std::string> InitRedis(std::string_view addrs);

// On one connection: SELECT db, then SET key value (EX timeout when timeout > 0). The value is
// stored as it is: text as its bytes, integers as decimal digits. True on success.
[[nodiscard]] bool PutRedis(std::string_view code, int db, std::string_view key,
                            const common::Value& value, std::int64_t timeout);

// Records an announcement in both stores; true when both took it. One failing does not stop
// the other.
[[nodiscard]] bool PutHrefRedis(std::string_view href, std::string_view shaid, std::string_view id);

// The fingerprint pool of a code, or null.
std::shared_ptr<CachePool> FingerprintPool(std::string_view code);
// Each fingerprint pool's code and server, for the health check.
std::vector<std::pair<std::string, Endpoint>> FingerprintEndpoints();

}  // namespace store
