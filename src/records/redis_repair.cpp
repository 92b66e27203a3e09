#include "records/redis_repair.hpp"

#include "common/background.hpp"
#include "common/log.hpp"
#include "records/fields.hpp"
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

void PurgeCachedPages(std::string_view id) {
  if (!IsRecordId(id)) return;
  store::DelByCodePattern(store::RedisVTName, store::RedisDelKey1 + "*_" + "*_" + std::string(id));
}

void delDetailRedis(const std::string& id) {
  if (!IsRecordId(id)) return;
  std::uint64_t cursor = 0;
  do {
    const store::ScanPage page = store::RedisClient.Scan(cursor, "*" + id + "*", 10);
    if (!page.error.empty()) {
      common::Debug("scan error", page.error);
      return;
    }
    if (!page.keys.empty()) {
      common::Debug("keys---", AsList(page.keys));
      if (!store::RedisClient.Del(page.keys).error.empty()) {
        common::Debug("清除缓存失败", id, AsList(page.keys));
      }
    }
    cursor = page.cursor;
  } while (cursor != 0);
  common::Debug("缓存清理完毕：", id);
}

void StartDelDetailRedis(std::string id) {
  // Never holds up the reply. A purge of the same id that has not started yet covers this one,
  // so a burst of saves of one record costs one scan.
  std::string key = "purge " + id;
  common::BackgroundTasks().PostOnce(std::move(key), [id = std::move(id)] { delDetailRedis(id); });
}

void RepairRule::RedisRepair() {
  Render("repair/vt_redis_repair.html");
}

}  // namespace records
