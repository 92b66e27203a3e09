/*
 * Stores announcement ids under two fingerprints, in pools kept apart from the other
 * code-addressed ones. InitRedis fills the table, and PutHrefRedis then calls PutRedis once per
 * store; PutRedis leases a connection, selects the database and writes the value as plain text
 * rather than JSON. Until InitRedis has run, each write is a contained fault and returns false.
 */
#include "store/cache_fingerprint.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/convert.hpp"
#include "common/fail_point.hpp"
#include "common/log.hpp"
#include "store/cache_addrs.hpp"

namespace store {

namespace {

using PoolTable = std::map<std::string, std::shared_ptr<CachePool>, std::less<>>;

// Guards table: lookups share it, and InitRedis takes it alone for the swap.
std::shared_mutex table_mu;
PoolTable table;

constexpr DialOptions kFingerprintDial{std::chrono::seconds(2), std::chrono::seconds(2),
                                       std::nullopt};

// 60 days.
constexpr std::int64_t kShaidLifetime = 5184000;

// The bytes a Redis client sends for a loosely typed value.
std::string ArgumentText(const common::Value& v) {
  // Text goes first so that it is stored byte for byte. Null becomes an empty string and true
  // becomes 1; the other kinds take the form FormatV gives them.
  if (const std::string* text = v.text()) return *text;
  if (v.is_null()) return {};
  if (const auto b = v.boolean()) return *b ? "1" : "0";
  return common::FormatV(v);
}

}  // namespace

std::optional<std::string> InitRedis(std::string_view addrs) {
  const CacheAddrs parsed = ParseCacheAddrs(addrs, "vtredis.redis_vt_save");
  if (!parsed.ok()) return parsed.error;
  PoolTable fresh;
  for (const auto& a : parsed.entries) {
    PoolOptions o;
    o.endpoint = a.endpoint;
    o.dial = kFingerprintDial;
    // With no limit on open connections, Get opens one whenever none is idle, so the pool never
    // reports itself full.
    o.max_open = 0;
    o.max_idle = 256;
    o.idle_timeout = std::chrono::seconds(120);
    o.health_name = "redis_save_" + a.code;
    fresh[a.code] = std::make_shared<CachePool>(std::move(o));
  }
  std::unique_lock lock(table_mu);
  table.swap(fresh);
  return std::nullopt;
}

std::vector<std::pair<std::string, Endpoint>> FingerprintEndpoints() {
  std::shared_lock lock(table_mu);
  std::vector<std::pair<std::string, Endpoint>> out;
  for (const auto& [code, pool] : table) out.emplace_back(code, pool->options().endpoint);
  return out;
}

std::shared_ptr<CachePool> FingerprintPool(std::string_view code) {
  // The returned shared_ptr keeps the pool alive even if InitRedis swaps the table right after the
  // lock is released.
  std::shared_lock lock(table_mu);
  const auto it = table.find(code);
  return it == table.end() ? nullptr : it->second;
}

bool PutRedis(std::string_view code, int db, std::string_view key, const common::Value& value,
              std::int64_t timeout) {
  bool stored = false;
  common::Catch([&] {
    if (BO_FAIL_POINT("redis.set.{}", code)) return;
    const auto pool = FingerprintPool(code);
    if (!pool) {
      throw common::Fault("fingerprint pool \"" + std::string(code) + "\" is not configured");
    }
    auto lease = pool->Get();
    if (!lease) {
      LogCacheError("redisutil-conn Error", lease.error());
      return;
    }
    // Needed on each call, because a pooled connection stays in the database its last user
    // selected. If it fails, the SET must not follow, or the key would land in that other
    // database.
    const CommandResult selected = lease.conn().Run({"SELECT", std::to_string(db)});
    if (!selected.ok()) {
      LogCacheError("redisutil-select Error", selected.error);
      return;
    }
    const std::string text = ArgumentText(value);
    const std::string seconds = std::to_string(timeout);
    const CommandResult set = timeout > 0 ? lease.conn().Run({"SET", key, text, "EX", seconds})
                                          : lease.conn().Run({"SET", key, text});
    if (!set.ok()) {
      LogCacheError("redisutil-set Error", set.error);
      return;
    }
    stored = true;
  });
  return stored;
}

bool PutHrefRedis(std::string_view href, std::string_view shaid, std::string_view id) {
  // The URL hash picks both the database and the key. The timeout of -1 leaves out EX, so these
  // entries do not expire, unlike the content entries below.
  const bool by_href = PutRedis("title_repeat_fulljudgement", common::HexToBigIntMod(href),
                                common::HexText(href), common::Value(id), -1);
  const bool by_content = PutRedis("shaid", 0, shaid, common::Value(id), kShaidLifetime);
  // Both results are computed before they are joined; putting the calls into the && would skip the
  // second store when the first fails.
  return by_href && by_content;
}

}  // namespace store
