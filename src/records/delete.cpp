// Deleting one record: from its collection, every search index, the caches; the change log keeps
// the only copy, so it is written (and checked) before the record goes.
#include "common/log.hpp"
#include "notify/udp_task.hpp"
#include "records/change_log.hpp"
#include "records/change_runner.hpp"
#include "records/fields.hpp"
#include "records/operator_name.hpp"
#include "records/outbox.hpp"
#include "records/record_colls.hpp"
#include "records/redis_repair.hpp"
#include "records/repair_rule.hpp"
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

  ChangeRunner run("单条删除 " + coll + " " + id);
  if (!run.NeedNode(notify::kProjectNode)) return ServeJson(run.Reply());
  // Read here rather than through the runner: the log keeps the record whole, its _id included.
  const auto found = store::VTMgo.FindById(coll, id, Value());
  if (!run.ReadOutcome(found.state, found.error)) return ServeJson(run.Reply());
  // Nothing to delete (a wrong coll, or deleted already): no index entry, cache or node is
  // touched for a record that is not there.
  if (!found.found()) {
    run.Stop(kRecordAbsent);
    return ServeJson(run.Reply());
  }
  common::LogLine(id + " " + coll);
  if (!run.Log({.user = OperatorName(*this),
                .type = kDeleted,
                .reason = "单条删除",
                .id = id,
                .oldinfo = found.doc,
                .newinfo = std::nullopt,
                .modifyinfo = Value("删除数据"),
                .coll = coll})) {
    return ServeJson(run.Reply());
  }
  const Value query(Document{{"_id", Value(store::StringTOBsonId(id))}});
  if (!run.Wrote(store::VTMgo.Del(coll, query))) return ServeJson(run.Reply());

  for (outbox::Step& step : outbox::IndexDeletions(id)) run.Effect(std::move(step));
  run.Effect(outbox::CachePurge(id));
  // The scan for the id's other keys runs in the background and logs its own failure.
  StartDelDetailRedis(id);

  const std::string notice = notify::DeleteInfoNotice(id);
  common::Debug{notice};
  run.Effect(outbox::NodeNotice(id, notify::kProjectNode, notice));
  ServeJson(run.Reply());
}

}  // namespace records
