/*
 * Keeps a table from short code to CachePool and runs JSON SET, GET and pattern deletion on the
 * pool a code names. The Init functions fill the table; afterwards each operation finds its pool
 * through PoolOf, holds one Lease while it works and runs inside common::Catch, so a thrown Fault
 * ends as a failure value. InitRedisBySize swaps in a whole new table while InitRedisByDb adds to
 * the present one, so InitRedisBySize must run first or it drops what the other added.
 */
#include "store/cache_codes.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/fail_point.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "store/cache_addrs.hpp"
#include "store/timeouts.hpp"

namespace store {

namespace {

using PoolTable = std::map<std::string, std::shared_ptr<CachePool>, std::less<>>;

// Written at start-up only; the lock keeps a late re-initialisation (tests) safe as well.
std::shared_mutex table_mu;
PoolTable table;

// Deletions sent per pipelined write.
constexpr std::size_t kDelBatch = 512;

// The store limits bound connecting and every command, so that a server that stops answering
// fails a request within seconds (a KEYS over the cache must fit in the reply limit). A
// connection that timed out is broken and closed, never parked.
PoolOptions CodePoolOptions(const Endpoint& at, int max_size, int max_idle, int timeout) {
  // The reply limit serves twice: as the I/O limit of each command and as the longest wait for a
  // free connection. The second matters only to pools that set wait, as InitRedisByDb does.
  const StoreTimeouts limits = Timeouts();
  PoolOptions o;
  o.endpoint = at;
  o.dial = DialOptions{limits.connect, limits.reply, std::nullopt};
  o.wait_limit = limits.reply;
  o.max_open = max_size;
  o.max_idle = max_idle;
  o.idle_timeout = std::chrono::seconds(timeout);
  return o;
}

// A code with no pool is a fault of the caller's configuration, contained by each operation.
std::shared_ptr<CachePool> PoolOf(std::string_view code) {
  // The Fault thrown here is meant for the common::Catch around each operation, so call this only
  // from inside one.
  auto pool = CodePool(code);
  if (!pool) throw common::Fault("cache pool \"" + std::string(code) + "\" is not configured");
  return pool;
}

constexpr std::string_view kFaultError = "contained fault (see the log)";

}  // namespace

std::optional<std::string> InitRedisBySize(std::string_view addrs, int max_size, int max_idle,
                                           int timeout) {
  const CacheAddrs parsed = ParseCacheAddrs(addrs, "vtredis.redis_vt");
  if (!parsed.ok()) return parsed.error;
  // The new table is built before the lock is taken, so lookups are held up only for the swap. As
  // fresh is declared before the lock, the old pools it then holds are released after unlocking.
  PoolTable fresh;
  for (const auto& a : parsed.entries) {
    PoolOptions o = CodePoolOptions(a.endpoint, max_size, max_idle, timeout);
    o.health_name = "redis_" + a.code;
    fresh[a.code] = std::make_shared<CachePool>(std::move(o));
  }
  std::unique_lock lock(table_mu);
  table.swap(fresh);
  return std::nullopt;
}

std::optional<std::string> InitRedisByDb(std::string_view addrs, int max_size, int max_idle, int db,
                                         int timeout) {
  const CacheAddrs parsed = ParseCacheAddrs(addrs, "redis_qyxy");
  if (!parsed.ok()) return parsed.error;
  std::unique_lock lock(table_mu);
  for (const auto& a : parsed.entries) {
    PoolOptions o = CodePoolOptions(a.endpoint, max_size, max_idle, timeout);
    // Connections of this pool start in database db. A SELECT run later on a leased connection
    // would stay with it after it is parked, so the operations here send none.
    o.dial.select_db = db;
    o.wait = true;
    o.health_name = "redis_" + a.code;
    table[a.code] = std::make_shared<CachePool>(std::move(o));
  }
  return std::nullopt;
}

std::shared_ptr<CachePool> CodePool(std::string_view code) {
  // The pool is handed out as a shared_ptr copy, so it outlives the lock and stays valid when an
  // Init call replaces the table meanwhile.
  std::shared_lock lock(table_mu);
  const auto it = table.find(code);
  return it == table.end() ? nullptr : it->second;
}

std::vector<std::string> CodePoolCodes() {
  std::shared_lock lock(table_mu);
  std::vector<std::string> codes;
  for (const auto& [code, pool] : table) codes.push_back(code);
  return codes;
}

bool Put(std::string_view code, std::string_view key, const common::Value& value,
         std::int64_t timeout) {
  // Turns true only after the server accepted the SET, so each early return and each contained
  // fault reports false.
  bool stored = false;
  common::Catch([&] {
    const auto pool = PoolOf(code);
    const common::JsonEncoded json = common::EncodeJson(value, common::JsonStyle::Compact);
    if (!json.ok()) {
      LogCacheError("redisutil-SET-序列化出错Error", json.error);
      return;
    }
    auto lease = pool->Get();
    if (!lease) {
      LogCacheError("redisutil-SETError-put", lease.error());
      return;
    }
    const std::string seconds = std::to_string(timeout);
    // A timeout of 60 sends SET key json EX 60; 0 or -1 sends a plain SET, which stores the key
    // without expiry and also clears an expiry it had before.
    const CommandResult r = timeout > 0 ? lease.conn().Run({"SET", key, json.text, "EX", seconds})
                                        : lease.conn().Run({"SET", key, json.text});
    if (!r.ok()) {
      LogCacheError("redisutil-SETError-put", r.error);
      return;
    }
    stored = true;
  });
  return stored;
}

std::string GetNewInterface(std::string_view code, std::string_view key, common::Value& result) {
  std::string error;
  const bool clean = common::Catch([&] {
    const auto pool = PoolOf(code);
    auto lease = pool->Get();
    if (!lease) {
      error = lease.error();
      LogCacheError("redisutil-GetError", error);
      return;
    }
    const CommandResult r = lease.conn().Run({"GET", key});
    if (!r.ok()) {
      error = r.error;
      LogCacheError("redisutil-GetError", error);
      return;
    }
    // The bytes are a view into the reply held by r, so they must be decoded before r goes out of
    // scope.
    const auto bytes = r.bulk();
    if (!bytes) return;  // a missing key
    auto decoded = common::ParseJson(*bytes);
    if (!decoded) {
      error = "the stored value is not JSON";
      LogCacheError("Get ERROR:", error);
      return;
    }
    // Assigned only after everything succeeded, so the caller's value is untouched by a miss, a
    // failed command or text that is not JSON.
    result = std::move(*decoded);
  });
  // A contained fault is a failure too: reporting "no error" would pass it off as a miss.
  if (!clean) error = kFaultError;
  return error;
}

std::string GetStr(std::string_view code, std::string_view key) {
  common::Value result;
  GetNewInterface(code, key, result);
  if (const std::string* text = result.text()) return *text;
  return {};
}

DelResult DelByCodePattern(std::string_view code, std::string_view pattern) {
  DelResult result;
  // Preset to the fault text, so that a Fault thrown by PoolOf, which skips the assignments below,
  // still comes out as an error.
  result.error = kFaultError;
  common::Catch([&] {
    if (BO_FAIL_POINT("redis.keys.{}", code)) {
      result.error = "fail point redis.keys";
      return;
    }
    const auto pool = PoolOf(code);
    auto lease = pool->Get();
    if (!lease) {
      result.error = lease.error();
      LogCacheError("redisutil-GetError", result.error);
      return;
    }
    const CommandResult found = lease.conn().Run({"KEYS", pattern});
    if (!found.ok()) {
      result.error = found.error;
      LogCacheError("redisutil-GetError", result.error);
      return;
    }
    // KEYS has succeeded, so the preset goes; from here an empty error means that no deletion has
    // failed yet.
    result.error.clear();
    if (found.reply->type != REDIS_REPLY_ARRAY) return;
    // Every key is tried even when one deletion failed; the first error is the outcome's.
    const auto send = [&](const std::vector<std::vector<std::string_view>>& batch) {
      // DEL answers 1 for a key it removed and 0 for one that has gone since KEYS ran, so deleted
      // can be lower than the number of keys found.
      for (const CommandResult& r : lease.conn().Pipeline(batch)) {
        if (!r.ok()) {
          if (result.error.empty()) result.error = r.error;
        } else if (r.reply->type == REDIS_REPLY_INTEGER) {
          result.deleted += r.reply->integer;
        }
      }
      if (lease.conn().broken() && result.error.empty()) result.error = lease.conn().error();
      return !lease.conn().broken();
    };
    // The key views point into found.reply, so found must outlive each batch. With 1200 string
    // keys, the loop sends 512 and 512 and the last 176 go out after it.
    std::vector<std::vector<std::string_view>> batch;
    batch.reserve(kDelBatch);
    for (std::size_t i = 0; i < found.reply->elements; ++i) {
      const redisReply* key = found.reply->element[i];
      if (key->type != REDIS_REPLY_STRING) continue;
      batch.push_back({"DEL", std::string_view(key->str, key->len)});
      if (batch.size() == kDelBatch) {
        // A broken connection would fail the remaining batches too, so the loop ends here; the
        // counts and the first error so far are kept.
        if (!send(batch)) return;
        batch.clear();
      }
    }
    if (!batch.empty()) send(batch);
  });
  return result;
}

}  // namespace store
