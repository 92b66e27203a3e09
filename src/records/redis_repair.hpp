// Purging a record's cached pages from the announcement cache.
#pragma once

#include <string>
#include <string_view>

#include "store/cache_client.hpp"

namespace records {

// Deletes the cached pages of the record (keys RedisDelKey1 + "*_*_" + id) and waits for it;
// gives the pages deleted or the failure. Ids that are no record id purge nothing (and that is
// no failure): the pattern would reach other records' pages.
store::DelResult PurgeCachedPages(std::string_view id);

// Scans the whole cache for keys that hold the id, ten at a time, and deletes them; gives the
// keys deleted, or the first failure. A failed scan ends the purge, a failed deletion does not.
// Ids that are no record id purge nothing (an empty one would match every key).
store::DelResult delDetailRedis(const std::string& id);

// delDetailRedis on the background executor; returns at once. A purge of the id already waiting
// there is not queued again. A failed purge is logged and waits in the outbox, as does one the
// executor took no room for (stopped, or its queue full). False when neither took it: then no
// purge will run.
bool StartDelDetailRedis(std::string id);

}  // namespace records
