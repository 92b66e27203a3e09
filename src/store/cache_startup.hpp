// Opening the cache connections at start-up, from the configuration.
#pragma once

#include <optional>
#include <string>

#include "common/value.hpp"

namespace store {

// The code of the announcement-cache pool that handlers purge (vtredis.redis_vt_name), and the
// key prefix of cached announcement pages (vtredis.redisdelkey1). Written at start-up only.
extern std::string RedisVTName;
extern std::string RedisDelKey1;

// The code-addressed pools of vtredis.redis_vt (50 open, 30 idle, 240 s; this replaces the whole
// table), RedisVTName and RedisDelKey1, RedisClient on the address of the first entry of
// redis_vt (database 0), the fingerprint pools of vtredis.redis_vt_save and the bloom clients of
// redis_vt_add. Every setting is checked before anything is made: a malformed one (missing or
// empty, an entry without "=" or without host:port, a redis_vt_name that is none of the codes)
// gives a message for the operator, and the process must not start.
std::optional<std::string> InitVTRedis(const common::Value& config);

// Adds the pool "qyxy_id" on redis_qyxy (host:port): 300 open, 30 idle, database 4, 240 s,
// callers wait (at most the reply limit) for a free connection. Must run after InitVTRedis, which
// replaces the table.
std::optional<std::string> InitQyxyRedis(const common::Value& config);

}  // namespace store
