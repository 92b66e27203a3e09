/*
 * Reports the health of the configured stores and remembers the latest failure under each store
 * name in a process-wide map guarded by a mutex. Entries turns the configured handles into named
 * checks with their pool figures, CheckStores runs these side by side and merges the results with
 * the remembered failures, and NoteStoreError fills the map, also from failed checks. Error text
 * goes through GeneralizeError before it is stored.
 */
#include "store/health.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "common/dates.hpp"
#include "common/log.hpp"
#include "store/bloom_client.hpp"
#include "store/cache_client.hpp"
#include "store/cache_codes.hpp"
#include "store/cache_fingerprint.hpp"
#include "store/elastic_config.hpp"
#include "store/mongo_handles.hpp"
#include "store/oss_client.hpp"

namespace store {

namespace {

struct Noted {
  std::string error;
  std::int64_t time = 0;
};

// Names are ours and few; the bound only guards against a caller that makes them up.
constexpr std::size_t kMostNames = 256;
constexpr std::size_t kMostErrorBytes = 200;

std::mutex noted_mu;
std::map<std::string, Noted, std::less<>> noted;

// A check that gives an error text, empty when the store answered.
using Check = std::function<std::string(std::chrono::milliseconds)>;

struct Entry {
  std::string name;
  Check check;  // empty: no check exists
  std::int64_t in_use = -1, capacity = -1;
};

Entry PoolEntry(std::string name, const CachePool& pool, Check check) {
  const CachePool::Stats stats = pool.stats();
  const int most = pool.options().max_open;
  // In use is what is open and not idle: 5 open with 3 idle gives 2. A max_open of 0 or less is
  // reported as -1, no known limit.
  return {std::move(name), std::move(check), stats.open - stats.idle, most > 0 ? most : -1};
}

std::string RedisPing(const Endpoint& at, std::chrono::milliseconds limit) {
  std::string error;
  // Dials a connection of its own, so a pool with no free connection does not make a reachable
  // server look down.
  auto conn = Conn::Dial(at, DialOptions{limit, limit, std::nullopt}, error);
  if (!conn) return error;
  const CommandResult r = conn->Run({"PING"});
  return r.ok() ? std::string() : r.error;
}

std::vector<Entry> Entries() {
  std::vector<Entry> out;
  const std::pair<const char*, const MongodbSim*> mongo[] = {{"mongo", &Mgo},
                                                             {"mongo_oprd", &OprdMgo},
                                                             {"mongo_lua", &MgoS},
                                                             {"mongo_python", &MgoPy},
                                                             {"mongo_edit", &MgoEdit},
                                                             {"mongo_vt", &VTMgo},
                                                             {"mongo_vt_pro", &VtProMgo},
                                                             {"mongo_ent", &EntMgo}};
  for (const auto& [name, handle] : mongo) {
    if (handle->MongodbAddr.empty()) continue;  // not configured
    out.push_back({name, [handle](auto limit) { return handle->Ping(limit); }, handle->InUse(),
                   handle->Size});
  }
  for (const std::string& code : CodePoolCodes()) {
    if (const auto pool = CodePool(code)) {
      // The lambda holds a copy of the endpoint, so the check does not depend on the pool
      // outliving this loop.
      out.push_back(PoolEntry("redis_" + code, *pool, [at = pool->options().endpoint](auto limit) {
        return RedisPing(at, limit);
      }));
    }
  }
  for (const auto& [code, at] : FingerprintEndpoints()) {
    out.push_back({"redis_save_" + code, [at](auto limit) { return RedisPing(at, limit); }});
  }
  for (const auto& [name, at] : BloomEndpoints()) {
    out.push_back({"bloom_" + name, [at](auto limit) { return RedisPing(at, limit); }});
  }
  if (const auto pool = RedisClient.pool()) {
    out.push_back(PoolEntry("redis_scan", *pool, [at = pool->options().endpoint](auto limit) {
      return RedisPing(at, limit);
    }));
  }
  const std::pair<const char*, Elastic*> elastic[] = {{"elastic", &VtEs}, {"elastic1", &VtEs1}};
  for (const auto& [name, pool] : elastic) {
    if (pool->Addrs.empty()) continue;
    // Clients not in the queue count as in use: a size of 10 with 7 queued gives 3. Absent entries
    // in the queue count as free.
    const std::int64_t size = pool->I_size;
    out.push_back({name, [pool](auto limit) { return pool->Ping(limit); },
                   size - static_cast<std::int64_t>(pool->Pooled()), size});
  }
  if (ossclient) {
    out.push_back({"oss", [](auto limit) { return ossclient->Ping(limit); }});
  }
  return out;
}

}  // namespace

std::string GeneralizeError(std::string_view error) {
  static const RE2 url(R"([A-Za-z][A-Za-z0-9+.\-]*://[^\s'"<>\[\]]*[^\s'"<>\[\]:,.;)])");
  static const RE2 user_info(R"([^\s@'"]+@[^\s'"]+)");
  static const RE2 v6(R"(\[[0-9A-Fa-f:.%]+\](:\d+)?)");
  static const RE2 v4(R"(\b\d{1,3}(\.\d{1,3}){3}(:\d+)?\b)");
  static const RE2 host_port(R"(\b[A-Za-z0-9][A-Za-z0-9.\-]*:\d{1,5}\b)");
  static const RE2 port(R"(\bport \d{1,5}\b)");
  std::string text(error);
  // The order matters: whole URLs go first, before the narrower patterns could replace just the
  // host inside one and leave the rest readable. For example, "dial node:9200: refused" passes the
  // first four patterns untouched and becomes "dial <addr>: refused".
  RE2::GlobalReplace(&text, url, "<url>");
  RE2::GlobalReplace(&text, user_info, "<addr>");
  RE2::GlobalReplace(&text, v6, "<addr>");
  RE2::GlobalReplace(&text, v4, "<addr>");
  RE2::GlobalReplace(&text, host_port, "<addr>");
  RE2::GlobalReplace(&text, port, "port <n>");
  if (text.size() > kMostErrorBytes) {
    // Cutting comes after the replacements, so it cannot shorten an address into something the
    // patterns miss. If a three-byte character starts at byte 199, byte 200 is a continuation
    // byte, the cut moves back to 199 and the character is dropped whole.
    std::size_t cut = kMostErrorBytes;
    // Never in the middle of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

void NoteStoreError(std::string_view name, std::string_view error) {
  // The patterns and the clock run before the lock is taken, which is then held just for the map
  // update.
  Noted entry{GeneralizeError(error), common::NowUnix()};
  const std::lock_guard lock(noted_mu);
  // Once the map is full, known names are still updated but new ones are ignored.
  if (const auto it = noted.find(name); it != noted.end()) {
    it->second = std::move(entry);
  } else if (noted.size() < kMostNames) {
    noted.emplace(std::string(name), std::move(entry));
  }
}

std::vector<StoreHealth> NotedStoreErrors() {
  const std::lock_guard lock(noted_mu);
  std::vector<StoreHealth> out;
  for (const auto& [name, n] : noted) out.push_back({name, false, false, n.error, n.time});
  return out;
}

std::vector<StoreHealth> CheckStores(std::chrono::milliseconds limit) {
  const std::vector<Entry> entries = Entries();
  std::vector<std::future<std::string>> running;
  running.reserve(entries.size());
  for (const Entry& e : entries) {
    // Each task refers to its entry in place. That holds because entries is declared before
    // running and so outlives the futures, whose destructors wait for their tasks.
    running.push_back(std::async(std::launch::async, [&e, limit] {
      // Set before the check runs: if it throws, this text remains and the store is reported as
      // down, not as up with an empty error.
      std::string error = "the check failed by a fault";
      common::Catch([&] { error = e.check(limit); });
      return error;
    }));
  }
  std::vector<StoreHealth> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Results are collected in entry order, whichever check ends first.
    const std::string error = running[i].get();
    StoreHealth h{entries[i].name,    true, error.empty(), {}, 0, entries[i].in_use,
                  entries[i].capacity};
    // Must come before NotedStoreErrors is read below, so that a failure found now is the
    // last_error of this same report.
    if (!error.empty()) NoteStoreError(h.name, error);
    out.push_back(std::move(h));
  }
  // The noted failures, and the stores that have no check (the upload service).
  for (StoreHealth& n : NotedStoreErrors()) {
    const auto it = std::find_if(out.begin(), out.end(),
                                 [&](const StoreHealth& h) { return h.name == n.name; });
    if (it == out.end()) {
      out.push_back(std::move(n));
    } else {
      // Success does not clear a noted failure, so a store can be up and still show an older
      // error; its time tells them apart.
      it->last_error = std::move(n.last_error);
      it->last_error_time = n.last_error_time;
    }
  }
  return out;
}

}  // namespace store
