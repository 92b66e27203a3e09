/*
 * Runs SCAN and DEL on one Redis server through a pool that can be replaced while in use. Open
 * builds a new pool and stores it under the mutex; each command takes its own shared copy, leases
 * a connection from it and checks the reply before filling in the result. The mutex guards just
 * the pointer, so a slow command does not block Open or other commands. Until Open has run, both
 * commands report the null-client error.
 */
#include "store/cache_client.hpp"

#include <charconv>
#include <thread>

#include "common/fail_point.hpp"
#include "common/log.hpp"
#include "store/timeouts.hpp"

namespace store {

CacheClient RedisClient;

PoolOptions CacheClient::ClientPoolOptions(const Endpoint& at) {
  // The usual defaults of a general client, ten connections per core, with the store limits for
  // connecting, each command and a wait for a free connection.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const StoreTimeouts limits = Timeouts();
  PoolOptions o;
  o.endpoint = at;
  o.dial = DialOptions{limits.connect, limits.reply, std::nullopt};
  o.max_open = 10 * cores;
  o.max_idle = 10 * cores;
  o.idle_timeout = std::chrono::minutes(5);
  o.wait = true;
  o.wait_limit = limits.reply;
  return o;
}

void CacheClient::Open(const Endpoint& at) {
  PoolOptions o = ClientPoolOptions(at);
  o.health_name = "redis_scan";
  auto fresh = std::make_shared<CachePool>(std::move(o));
  std::lock_guard lock(mu_);
  // Commands that already took the earlier pool finish on it; it goes away with its last holder.
  pool_ = std::move(fresh);
}

std::shared_ptr<CachePool> CacheClient::pool() const {
  std::lock_guard lock(mu_);
  return pool_;
}

ScanPage CacheClient::Scan(std::uint64_t cursor, std::string_view match, std::int64_t count) const {
  ScanPage page;
  // Stays in place if an exception ends the body early, so a page counts as good only once the
  // last step clears it.
  page.error = "contained fault (see the log)";
  common::Catch([&] {
    if (BO_FAIL_POINT("redis.scan")) {
      page.error = "fail point redis.scan";
      return;
    }
    const auto p = pool();
    if (!p) {
      page.error = kClientNull;
      return;
    }
    auto lease = p->Get();
    if (!lease) {
      page.error = lease.error();
      return;
    }
    const CommandResult r = lease.conn().Run(
        {"SCAN", std::to_string(cursor), "MATCH", match, "COUNT", std::to_string(count)});
    if (!r.ok()) {
      page.error = r.error;
      return;
    }
    const redisReply* reply = r.reply.get();
    // The element count is tested before the elements are touched; the order of these conditions
    // keeps the indexing in range.
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
        reply->element[0]->type != REDIS_REPLY_STRING ||
        reply->element[1]->type != REDIS_REPLY_ARRAY) {
      page.error = "unexpected SCAN reply";
      return;
    }
    const redisReply* next = reply->element[0];
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(next->str, next->str + next->len, value);
    // The whole text must be a number that fits: "17x" parses as 17 but leaves "x" over and is
    // refused.
    if (ec != std::errc() || end != next->str + next->len) {
      page.error = "unexpected SCAN cursor";
      return;
    }
    const redisReply* keys = reply->element[1];
    for (std::size_t i = 0; i < keys->elements; ++i) {
      const redisReply* k = keys->element[i];
      // Built with the length, so a key containing a zero byte stays whole.
      if (k->type == REDIS_REPLY_STRING) page.keys.emplace_back(k->str, k->len);
    }
    // A failed page keeps cursor 0, which also marks a finished scan, so callers must look at the
    // error first.
    page.cursor = value;
    page.error.clear();
  });
  return page;
}

DelResult CacheClient::Del(const std::vector<std::string>& keys) const {
  DelResult result;
  result.error = "contained fault (see the log)";
  common::Catch([&] {
    const auto p = pool();
    if (!p) {
      result.error = kClientNull;
      return;
    }
    // Redis rejects a DEL without keys, so an empty list succeeds here with 0 deleted, though only
    // on an opened client.
    if (keys.empty()) {
      result.error.clear();
      return;
    }
    if (BO_FAIL_POINT("redis.del")) {
      result.error = "fail point redis.del";
      return;
    }
    auto lease = p->Get();
    if (!lease) {
      result.error = lease.error();
      return;
    }
    // The arguments are views into the caller's strings, which must stay unchanged until Run
    // returns.
    std::vector<std::string_view> args{"DEL"};
    args.insert(args.end(), keys.begin(), keys.end());
    const CommandResult r = lease.conn().Run(args);
    if (!r.ok()) {
      result.error = r.error;
      return;
    }
    if (r.reply->type == REDIS_REPLY_INTEGER) result.deleted = r.reply->integer;
    result.error.clear();
  });
  return result;
}

}  // namespace store
