// Correcting the duplicate flag of one record: 1 lets it be indexed again, -1 marks it as a
// repeat of another record and takes it out of the search indexes at once.
#include "common/convert.hpp"
#include "common/log.hpp"
#include "notify/udp_task.hpp"
#include "records/change_log.hpp"
#include "records/fields.hpp"
#include "records/operator_name.hpp"
#include "records/record_colls.hpp"
#include "records/repair_rule.hpp"
#include "store/elastic_config.hpp"
#include "store/mongo_handles.hpp"

namespace records {

using common::Document;
using common::Value;

namespace {

Value Rep(bool ok) {
  return Value(Document{{"rep", Value(ok)}});
}

Value Refusal(std::string_view msg) {
  return Value(Document{{"msg", Value(msg)}, {"rep", Value(false)}});
}

// The flag, the record it repeats and the title; with _id, as the store returns it. An empty
// document when there is no such record.
Document FlagFields(const std::string& coll, const std::string& id) {
  const Value fields(
      Document{{"extracttype", Value(1)}, {"repeat_id", Value(1)}, {"title", Value(1)}});
  Value found = store::VTMgo.FindById(coll, id, fields).doc;
  if (Document* doc = found.doc()) return std::move(*doc);
  return {};
}

}  // namespace

void RepairRule::RepairEdit1() {
  if (!IsPost()) return;
  const std::string coll = GetString("coll");
  if (!IsRecordColl(coll)) return ServeJson(Refusal(kBadColl));
  Document data = FlagFields(coll, GetString("_id"));
  data.erase("_id");
  ServeJson(Value(
      Document{{"coll", Value(coll)}, {"data", Value(std::move(data))}, {"rep", Value(true)}}));
}

void RepairRule::RepairEdit2() {
  // A flag changes only from the page's script, never by a link.
  if (!IsPost()) return;
  const std::string id = GetString("_id");
  const std::string coll = GetString("coll");
  if (!IsRecordColl(coll)) return ServeJson(Refusal(kBadColl));
  // The change log and the index deletions are keyed by this id.
  if (!IsRecordId(id)) return ServeJson(Refusal("id格式不正确"));
  const std::int64_t etype = GetInt("etype");

  const Document D = FlagFields(coll, id);
  if (etype != 1 && etype != -1) return ServeJson(Refusal("修改重复标记异常"));
  if (etype == common::IntAllDef(D.contains("extracttype") ? D.at("extracttype") : Value(), 0)) {
    return ServeJson(Refusal("数据无变更"));
  }

  if (etype == -1) {
    const std::string rid = GetString("rid");
    if (!IsRecordId(rid)) return ServeJson(Refusal("重复数据id异常"));
    const Value update(
        Document{{"$set", Value(Document{{"extracttype", Value(-1)}, {"repeat_id", Value(rid)}})}});
    // A flag that was not stored must not take the record out of the search.
    if (!store::VTMgo.UpdateById(coll, Value(id), update).ok) return ServeJson(Rep(false));
    // Logged by the index layer when they fail; not retried yet.
    (void)store::VtEs.DelById(store::EsIndex, id);
    (void)store::VtEs1.DelById(store::EsIndex, id);
  } else {
    const Value update(Document{{"$set", Value(Document{{"extracttype", Value(1)}})}});
    if (!store::VTMgo.UpdateById(coll, Value(id), update).ok) return ServeJson(Rep(false));
    const std::string notice = notify::IndexNotice(id, coll);
    common::Debug("udp---1---------", notice);
    // Without the node setting the action ends here with an empty reply, as it always has; a
    // notice that did not leave is the change runner's to retry.
    if (!notify::SendToNode(notify::kIndexNode, notice).sent &&
        !notify::NodeAddr(notify::kIndexNode)) {
      return;
    }
  }

  WriteChangeLog({.user = OperatorName(*this),
                  .type = kModified,
                  .reason = "判重修改",
                  .id = id,
                  .oldinfo = Value(D),
                  .newinfo = Value(Document{{"extracttype", Value::Int(etype)}}),
                  .modifyinfo = Value("extracttype")});
  ServeJson(Rep(true));
}

}  // namespace records
