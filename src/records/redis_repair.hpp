// Purging a record's cached pages from the announcement cache.
#pragma once

#include <string>
#include <string_view>

namespace records {

// Deletes the cached pages of the record (keys RedisDelKey1 + "*_*_" + id) and waits for it.
// Ids that are no record id purge nothing: the pattern would reach other records' pages.
void PurgeCachedPages(std::string_view id);

// Scans the whole cache for keys that hold the id, ten at a time, and deletes them; a failed
// scan ends the purge. Ids that are no record id purge nothing (an empty one would match every
// key).
void delDetailRedis(const std::string& id);

// delDetailRedis on the background executor; returns at once. A purge of the id already waiting
// there is not queued again.
void StartDelDetailRedis(std::string id);

}  // namespace records
