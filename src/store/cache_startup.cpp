/*
 * Reads the Redis settings from the configuration and sets up the pools and clients at start-up.
 * InitVTRedis checks its address lists before it opens anything, so a malformed one returns an
 * error with the pools as they were. Run it before InitQyxyRedis: it replaces the code table, to
 * which the other adds its entry.
 */
#include "store/cache_startup.hpp"

#include <algorithm>

#include "common/config.hpp"
#include "store/bloom_client.hpp"
#include "store/cache_addrs.hpp"
#include "store/cache_client.hpp"
#include "store/cache_codes.hpp"
#include "store/cache_fingerprint.hpp"

namespace store {

std::string RedisVTName;
std::string RedisDelKey1;

std::optional<std::string> InitVTRedis(const common::Value& config) {
  const common::Value section(common::ConfigSection(config, "vtredis"));
  const std::string vt = common::ConfigText(section, "redis_vt");
  const std::string vt_name = common::ConfigText(section, "redis_vt_name");
  const std::string save = common::ConfigText(section, "redis_vt_save");
  // Read from the top level of the configuration, while the other settings come from the vtredis
  // section.
  const std::string add = common::ConfigText(config, "redis_vt_add");

  const CacheAddrs vt_addrs = ParseCacheAddrs(vt, "vtredis.redis_vt");
  if (!vt_addrs.ok()) return vt_addrs.error;
  // A match also proves that the list has at least one entry, which front() below relies on.
  const bool named = std::any_of(vt_addrs.entries.begin(), vt_addrs.entries.end(),
                                 [&](const CacheAddr& a) { return a.code == vt_name; });
  if (!named) {
    return "setting \"vtredis.redis_vt_name\" is none of the codes of \"vtredis.redis_vt\"";
  }
  for (const auto& [list, setting] :
       {std::pair{&save, "vtredis.redis_vt_save"}, std::pair{&add, "redis_vt_add"}}) {
    const CacheAddrs parsed = ParseCacheAddrs(*list, setting);
    if (!parsed.ok()) return parsed.error;
  }

  // At most 50 connections open and 30 idle per code, with idle ones closed after 240 seconds.
  if (auto e = InitRedisBySize(vt, 50, 30, 240)) return e;
  RedisVTName = vt_name;
  RedisDelKey1 = common::ConfigText(section, "redisdelkey1");
  // One entry is expected; with several, the first entry's server is the scanned one.
  RedisClient.Open(vt_addrs.entries.front().endpoint);
  if (auto e = InitRedis(save)) return e;
  if (auto e = InitBloomRedisClient(add)) return e;
  return std::nullopt;
}

std::optional<std::string> InitQyxyRedis(const common::Value& config) {
  const std::string addr = common::ConfigText(config, "redis_qyxy");
  if (addr.empty()) return "setting \"redis_qyxy\" is missing or empty (expected host:port)";
  // ParseEndpoint refuses "=" and "," in the host, so the setting can name only one server before
  // the code is put in front.
  if (!ParseEndpoint(addr)) return "setting \"redis_qyxy\" is not a host:port address";
  // The setting cache:6379 becomes the entry qyxy_id=cache:6379, with up to 300 open and 30 idle
  // connections in database 4, idle ones closed after 240 seconds.
  return InitRedisByDb("qyxy_id=" + addr, 300, 30, 4, 240);
}

}  // namespace store
