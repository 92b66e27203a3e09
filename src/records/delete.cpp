// Deleting one record: from its collection, every search index, the caches; the change log keeps
// the only copy.
#include "common/log.hpp"
#include "notify/udp_task.hpp"
#include "records/change_log.hpp"
#include "records/fields.hpp"
#include "records/operator_name.hpp"
#include "records/record_colls.hpp"
#include "records/redis_repair.hpp"
#include "records/repair_rule.hpp"
#include "store/elastic_config.hpp"
#include "store/mongo_args.hpp"
#include "store/mongo_handles.hpp"

namespace records {

using common::Document;
using common::Value;

void RepairRule::RepairDelete() {
  // A link or an image must not be able to delete a record: deletions come as a POST.
  if (!IsPost()) return;
  const std::string id = GetString("_id");
  const std::string coll = GetString("coll");
  if (!IsRecordColl(coll)) {
    return ServeJson(Value(Document{{"msg", Value(kBadColl)}, {"rep", Value(false)}}));
  }
  // The cache purges below are patterns built from the id.
  if (!IsRecordId(id)) return ServeJson(Value(Document{{"rep", Value(false)}}));

  Value record = store::VTMgo.FindById(coll, id, Value()).doc;
  if (!record.is_doc()) record = Value(Document{});
  common::LogLine(id + " " + coll);
  const Value query(Document{{"_id", Value(store::StringTOBsonId(id))}});
  if (!store::VTMgo.Del(coll, query).ok) return ServeJson(Value(Document{{"rep", Value(false)}}));

  // The index and cache steps below log their failures; none is retried yet.
  (void)store::VtEs.DelById(store::EsIndex, id);
  for (const char* index :
       {store::EsIndex.c_str(), "bidding_temp", "bidding_year", "bidding_free"}) {
    (void)store::VtEs1.DelById(index, id);
  }
  (void)PurgeCachedPages(id);
  StartDelDetailRedis(id);

  WriteChangeLog({.user = OperatorName(*this),
                  .type = kDeleted,
                  .reason = "单条删除",
                  .id = id,
                  .oldinfo = std::move(record),
                  .newinfo = std::nullopt,
                  .modifyinfo = Value("删除数据")});

  const std::string notice = notify::DeleteInfoNotice(id);
  common::Debug{notice};
  // Without the node setting the action ends here with an empty reply, as it always has; a
  // notice that did not leave is the change runner's to retry.
  if (!notify::SendToNode(notify::kProjectNode, notice).sent &&
      !notify::NodeAddr(notify::kProjectNode)) {
    return;
  }
  ServeJson(Value(Document{{"rep", Value(true)}}));
}

}  // namespace records
