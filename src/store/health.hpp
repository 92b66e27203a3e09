// What each store layer knows of its stores' health: the latest failure each noted, and a check
// of every configured store made on demand, for the health route and page.
//
// Names are fixed texts of ours, never addresses: "mongo" (Mgo), "mongo_oprd", "mongo_lua",
// "mongo_python", "mongo_edit", "mongo_vt" (VTMgo), "mongo_vt_pro", "mongo_ent"; "redis_<code>"
// for each cache pool of vtredis.redis_vt and redis_qyxy (e.g. "redis_vt", "redis_qyxy_id"),
// "redis_save_<code>" for the fingerprint pools, "bloom_<name>" for the bloom clients,
// "redis_scan" for the scanning client; "elastic" (VtEs), "elastic1" (VtEs1); "oss" (the object
// store), "upload" (the upload service).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace store {

struct StoreHealth {
  std::string name;
  bool checked = false;              // false: no check was made (none exists), `up` says nothing
  bool up = false;                   // answered the check just made
  std::string last_error;            // the latest failure the layer noted, "" when none
  std::int64_t last_error_time = 0;  // its Unix time in seconds, 0 when none
  // Use of the store's pool at the check: operations or connections in use, and the most
  // there may be; -1 when not known (no pool, or no limit).
  std::int64_t in_use = -1;
  std::int64_t capacity = -1;
};

// Keeps error as the latest failure of the named store, with the time now. Driver texts can
// carry URIs and addresses: only GeneralizeError of it is kept.
void NoteStoreError(std::string_view name, std::string_view error);

// The text with URLs, user information, host:port pairs and IP addresses replaced by "<url>"
// and "<addr>", port numbers ("port 8080") by "port <n>", cut to 200 bytes.
std::string GeneralizeError(std::string_view error);

// Every store configured at start-up, checked now, side by side, each within limit: each
// MongoDB handle by a ping, each Redis pool, fingerprint pool, bloom client and the scanning
// client by a PING on a connection of the check's own, each search pool by a HEAD of its nodes,
// the object store and the upload service by any HTTP reply. In the order of the names above.
std::vector<StoreHealth> CheckStores(std::chrono::milliseconds limit = std::chrono::seconds(1));

// The noted failures alone, by name, without checking anything.
std::vector<StoreHealth> NotedStoreErrors();

}  // namespace store
