#include "records/redis_repair.hpp"

#include "common/background.hpp"
#include "common/log.hpp"
#include "records/fields.hpp"
#include "records/outbox.hpp"
#include "records/repair_rule.hpp"
#include "store/cache_client.hpp"
#include "store/cache_codes.hpp"
#include "store/cache_startup.hpp"

namespace records {

namespace {

common::List AsList(const std::vector<std::string>& keys) {
  return common::List(keys.begin(), keys.end());
}

}  // namespace

store::DelResult PurgeCachedPages(std::string_view id) {
  if (!IsRecordId(id)) return {};
  return store::DelByCodePattern(store::RedisVTName,
                                 store::RedisDelKey1 + "*_" + "*_" + std::string(id));
}

store::DelResult delDetailRedis(const std::string& id) {
  store::DelResult purged;
  if (!IsRecordId(id)) return purged;
  std::uint64_t cursor = 0;
  do {
    const store::ScanPage page = store::RedisClient.Scan(cursor, "*" + id + "*", 10);
    if (!page.error.empty()) {
      common::Debug("scan error", page.error);
      purged.error = page.error;
      return purged;
    }
    if (!page.keys.empty()) {
      common::Debug("keys---", AsList(page.keys));
      const store::DelResult del = store::RedisClient.Del(page.keys);
      if (!del.ok()) {
        common::Debug("清除缓存失败", id, AsList(page.keys));
        if (purged.ok()) purged.error = del.error;
      }
      purged.deleted += del.deleted;
    }
    cursor = page.cursor;
  } while (cursor != 0);
  common::Debug("缓存清理完毕：", id);
  return purged;
}

bool StartDelDetailRedis(std::string id) {
  // Never holds up the reply. A purge of the same id that has not started yet covers this one,
  // so a burst of saves of one record costs one scan.
  // One that fails, or that the queue has no room for, waits in the outbox, which tries it again
  // (after a restart too).
  std::string key = "purge " + id;
  const bool queued = common::BackgroundTasks().PostOnce(std::move(key), [id] {
    if (const store::DelResult r = delDetailRedis(id); !r.ok()) {
      common::Logf("清除缓存失败 {}: {}", id, r.error);
      (void)outbox::Enqueue(outbox::RecordKeysPurge(id), r.error, "", true);
    }
  });
  if (!queued) {
    return outbox::Enqueue(outbox::RecordKeysPurge(id), "the background queue took no purge", "",
                           false);
  }
  return true;
}

void RepairRule::RedisRepair() {
  Render("repair/vt_redis_repair.html");
}

}  // namespace records
