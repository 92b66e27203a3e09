#include "records/redis_repair.hpp"

#include "common/background.hpp"
#include "common/log.hpp"
#include "records/change_runner.hpp"
#include "records/fields.hpp"
#include "records/operator_name.hpp"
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

void RepairRule::CachePurgeNow() {
  using common::Document;
  using common::Value;
  const std::string id = GetString("id");
  if (!IsRecordId(id)) {
    return ServeJson(Value(Document{{"rep", Value(false)}, {"msg", Value("信息 ID 不可用")}}));
  }
  common::LogLine("cache purge of " + id + " by " + OperatorName(*this));
  // The pages' purge is the save's outbox step: behind the record's waiting steps it waits
  // too, so that it does not run before a change still waiting to reach the record.
  Document reply;
  const outbox::Step step = outbox::CachePurge(id);
  bool taken = true;
  std::string waits;
  if (outbox::HasWaiting(id) == store::ReadState::kFound) {
    waits = "该信息在待重试队列中有未完成的步骤，页面缓存清除排在其后";
    taken =
        outbox::Enqueue(step, "waits behind earlier steps of " + id + " in the outbox", {}, false);
  } else if (const store::DelResult pages = PurgeCachedPages(id); pages.ok()) {
    reply.emplace("pages", Value::Int64(pages.deleted));
  } else {
    waits = "页面缓存清除失败，已转入待重试队列：" + pages.error;
    taken = outbox::Enqueue(step, pages.error, {}, true);
  }
  // The keys of the record's other cached data, as a save purges them; a failure is told here.
  const store::DelResult keys = delDetailRedis(id);
  if (keys.ok()) reply.emplace("keys", Value::Int64(keys.deleted));
  std::string msg;
  if (!taken) msg = "页面缓存清除失败，且未能转入待重试队列";
  if (!keys.ok()) {
    if (!msg.empty()) msg += "；";
    msg += "信息相关缓存清除失败：" + keys.error;
  }
  reply.emplace("rep", Value(msg.empty()));
  if (!msg.empty()) reply.emplace("msg", Value(msg));
  if (taken && !waits.empty()) {
    reply.emplace("pending", Value(common::List{Value(kPendingCache)}));
    reply.emplace("waits", Value(waits));
  }
  ServeJson(Value(std::move(reply)));
}

}  // namespace records
