/*
 * Adds keys to Bloom filters through one connection pool per filter name. Initialising parses the
 * whole setting and swaps a finished table in; an add looks up its pool, leases a connection and
 * turns the reply into an outcome. The table is shared between threads under a reader-writer lock,
 * held for the lookup but not while a command runs.
 */
#include "store/bloom_client.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/fail_point.hpp"
#include "common/log.hpp"
#include "store/cache_addrs.hpp"
#include "store/cache_client.hpp"

namespace store {

namespace {

using PoolTable = std::map<std::string, std::shared_ptr<CachePool>, std::less<>>;

std::shared_mutex table_mu;
PoolTable table;

// Hands out shared ownership, so a pool in use outlives a table swap that drops it.
std::shared_ptr<CachePool> BloomPool(std::string_view name) {
  std::shared_lock lock(table_mu);
  const auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace

std::optional<std::string> InitBloomRedisClient(std::string_view addrs) {
  const CacheAddrs parsed = ParseCacheAddrs(addrs, "redis_vt_add");
  if (!parsed.ok()) return parsed.error;
  PoolTable fresh;
  for (const auto& a : parsed.entries) {
    PoolOptions o = CacheClient::ClientPoolOptions(a.endpoint);
    o.health_name = "bloom_" + a.code;
    // A code given twice keeps the endpoint of its last entry.
    fresh[a.code] = std::make_shared<CachePool>(std::move(o));
  }
  std::unique_lock lock(table_mu);
  // The old pools move into `fresh`, which is declared before the lock and so destroyed after the
  // unlock.
  table.swap(fresh);
  return std::nullopt;
}

std::vector<std::pair<std::string, Endpoint>> BloomEndpoints() {
  std::shared_lock lock(table_mu);
  std::vector<std::pair<std::string, Endpoint>> out;
  for (const auto& [name, pool] : table) out.emplace_back(name, pool->options().endpoint);
  return out;
}

BloomAdd AddBloomRedis(std::string_view name, std::string_view key) {
  BloomAdd out;
  // Preset so that a body cut short by an exception reports failure; only the final step clears
  // it.
  out.error = "contained fault (see the log)";
  common::Catch([&] {
    if (BO_FAIL_POINT("bloom.add")) {
      out.error = "fail point bloom.add";
      return;
    }
    const auto pool = BloomPool(name);
    if (!pool) {
      out.error = kClientNull;
      return;
    }
    auto lease = pool->Get();
    if (!lease) {
      out.error = lease.error();
      return;
    }
    const CommandResult r = lease.conn().Run({"BF.ADD", name, key});
    if (!r.ok()) {
      out.error = r.error;
      return;
    }
    switch (r.reply->type) {
      case REDIS_REPLY_INTEGER:
        out.added = r.reply->integer != 0;
        break;
      case REDIS_REPLY_STATUS:
      case REDIS_REPLY_STRING:
        out.added = std::string_view(r.reply->str, r.reply->len) == "1";
        break;
      default:
        out.error = "unexpected BF.ADD reply";
        return;
    }
    out.error.clear();
  });
  return out;
}

}  // namespace store
