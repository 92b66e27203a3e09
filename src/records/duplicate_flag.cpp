// Correcting the duplicate flag of one record: 1 lets it be indexed again, -1 marks it as a
// repeat of another record and takes it out of the search indexes at once.
#include "common/convert.hpp"
#include "common/log.hpp"
#include "notify/udp_task.hpp"
#include "records/change_log.hpp"
#include "records/change_runner.hpp"
#include "records/fields.hpp"
#include "records/operator_name.hpp"
#include "records/outbox.hpp"
#include "records/record_colls.hpp"
#include "records/repair_rule.hpp"
#include "store/elastic_config.hpp"
#include "store/mongo_handles.hpp"

namespace records {

using common::Document;
using common::Value;

namespace {

Value Refusal(std::string_view msg) {
  return Value(Document{{"msg", Value(msg)}, {"rep", Value(false)}});
}

// The flag, the record it repeats and the title; with _id, as the store returns it. An empty
// document when there is no such record.
store::DocResult FlagFields(const std::string& coll, const std::string& id) {
  const Value fields(
      Document{{"extracttype", Value(1)}, {"repeat_id", Value(1)}, {"title", Value(1)}});
  return store::VTMgo.FindById(coll, id, fields);
}

Document AsDocument(Value value) {
  if (Document* doc = value.doc()) return std::move(*doc);
  return {};
}

}  // namespace

void RepairRule::RepairEdit1() {
  if (!IsPost()) return;
  const std::string coll = GetString("coll");
  if (!IsRecordColl(coll)) return ServeJson(Refusal(kBadColl));
  const std::string id = GetString("_id");
  auto found = FlagFields(coll, id);
  // An empty form would say the record has no flag.
  if (found.failed()) {
    common::LogLine("duplicate flag of " + id + " not read: " + found.error);
    return ServeJson(Refusal(kStoreUnavailable));
  }
  Document data = AsDocument(std::move(found.doc));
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
  if (etype != 1 && etype != -1) return ServeJson(Refusal("修改重复标记异常"));

  ChangeRunner run("判重修改 " + id);
  if (etype == 1 && !run.NeedNode(notify::kIndexNode)) return ServeJson(run.Reply());
  auto found = FlagFields(coll, id);
  if (!run.ReadOutcome(found.state, found.error)) return ServeJson(run.Reply());
  if (!found.found()) {
    run.Stop(kRecordAbsent);
    return ServeJson(run.Reply());
  }
  const Document D = AsDocument(std::move(found.doc));
  if (etype == common::IntAllDef(D.contains("extracttype") ? D.at("extracttype") : Value(), 0)) {
    return ServeJson(Refusal("数据无变更"));
  }
  const std::string rid = GetString("rid");
  if (etype == -1 && !IsRecordId(rid)) return ServeJson(Refusal("重复数据id异常"));

  if (!run.Log({.user = OperatorName(*this),
                .type = kModified,
                .reason = "判重修改",
                .id = id,
                .oldinfo = Value(D),
                .newinfo = Value(Document{{"extracttype", Value::Int(etype)}}),
                .modifyinfo = Value("extracttype"),
                .coll = coll})) {
    return ServeJson(run.Reply());
  }
  Document set{{"extracttype", Value::Int(etype)}};
  if (etype == -1) set.emplace("repeat_id", Value(rid));
  const Value update(Document{{"$set", Value(std::move(set))}});
  // A flag that was not stored must not take the record out of the search.
  if (!run.Wrote(store::VTMgo.UpdateById(coll, Value(id), update))) return ServeJson(run.Reply());

  if (etype == -1) {
    for (const char* cluster : {"elasticsearch", "elasticsearch1"}) {
      run.Effect(outbox::IndexDelete(id, cluster, store::EsIndex));
    }
  } else {
    const std::string notice = notify::IndexNotice(id, coll);
    common::Debug("udp---1---------", notice);
    run.Effect(outbox::NodeNotice(id, notify::kIndexNode, notice));
  }
  ServeJson(run.Reply());
}

}  // namespace records
