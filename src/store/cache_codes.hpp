// Code-addressed cache pools: each Redis server is known by a short code, and every call names
// the code. They hold the cached announcement pages and the company-id cache.
//
// Every operation contains its own faults (an unknown code among them), writes one diagnostic
// line on failure and returns a failure value (DelByCodePattern a DelResult with the error);
// none retries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "store/cache_client.hpp"
#include "store/cache_pool.hpp"

namespace store {

// Replaces the whole table by one pool per "code=host:port" entry (a later entry with the same
// code wins): at most max_size open and max_idle idle connections, idle ones closed after
// timeout seconds, no database selected, callers never wait. A malformed list leaves the table
// as it was and gives the reason.
std::optional<std::string> InitRedisBySize(std::string_view addrs, int max_size, int max_idle,
                                           int timeout);

// Adds one pool per entry to the table: every new connection selects database db (a failed
// SELECT fails the open), and callers wait for a free connection when all are busy
// (at most the reply limit of store/timeouts.hpp).
std::optional<std::string> InitRedisByDb(std::string_view addrs, int max_size, int max_idle, int db,
                                         int timeout);

// SET key <JSON of value>, with EX timeout when timeout > 0. True on success.
[[nodiscard]] bool Put(std::string_view code, std::string_view key, const common::Value& value,
                       std::int64_t timeout);

// GET key, decoded as JSON into result. A missing key leaves result untouched and is no error.
// Gives the error text, empty on success.
std::string GetNewInterface(std::string_view code, std::string_view key, common::Value& result);

// The stored JSON decoded, when it is text; otherwise, and on any failure, "".
std::string GetStr(std::string_view code, std::string_view key);

// KEYS pattern, then one DEL per key found, in order, on the same connection, sent in pipelined
// batches. Gives the keys deleted, or the first error; a failed deletion does not stop the
// others, a broken connection does. Only the failures of the connection and of KEYS are logged.
DelResult DelByCodePattern(std::string_view code, std::string_view pattern);

// The pool of a code, or null.
std::shared_ptr<CachePool> CodePool(std::string_view code);
std::vector<std::string> CodePoolCodes();

}  // namespace store
