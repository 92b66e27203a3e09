// Project repair: the project node owns the project documents; a correction is recorded in the
// change log and told to the node, which changes the fields itself.
#include "common/convert.hpp"
#include "common/log.hpp"
#include "notify/udp_task.hpp"
#include "records/change_log.hpp"
#include "records/change_runner.hpp"
#include "records/log_list.hpp"
#include "records/operator_name.hpp"
#include "records/outbox.hpp"
#include "records/repair_rule.hpp"
#include "store/mongo_args.hpp"
#include "store/mongo_handles.hpp"

namespace records {

using common::Document;
using common::Value;

namespace {

Value Rep(bool ok) {
  return Value(Document{{"rep", Value(ok)}});
}

// A lookup whose read failed: a message beside "rep", where a project that is not there has
// none, so that the page never says "not found" for a store it could not read.
Value ReadFailure(const std::string& what, std::string_view error) {
  common::LogLine(what + " not read: " + std::string(error));
  return Value(Document{{"msg", Value(kStoreUnavailable)}, {"rep", Value(false)}});
}

// The outcome of an insert that gave the new id ("" when it failed).
store::WriteResult Inserted(const std::string& new_id) {
  if (new_id.empty()) return store::WriteResult::Failed("the store took no entry");
  store::WriteResult inserted;
  inserted.ok = true;
  inserted.upserted = 1;
  return inserted;
}

// The document a form value holds (JSON text, apostrophes allowed); empty when none.
Value DocumentOf(const Document& form, std::string_view name) {
  const auto it = form.find(name);
  const Value map = common::ObjToMap(it == form.end() ? common::NullValue() : it->second);
  const Document* doc = map.doc();
  return Value(doc ? *doc : Document{});
}

}  // namespace

void RepairRule::RepairPro() {
  Render("repair/vt_pro_repair.html");
}

void RepairRule::RepairPid() {
  if (!IsPost()) return;
  const std::string sid = GetString("sid");
  const Value query(Document{{"ids", Value(sid)}});
  const Value fields(Document{{"ids", Value(1)}});
  const store::DocResult read = store::VtProMgo.FindOneByField(store::VtProColl, query, fields);
  if (read.failed()) return ServeJson(ReadFailure("project of " + sid, read.error));
  const Value& found = read.doc;
  common::Debug{found};
  if (!found.is_doc() || found.doc()->empty()) return ServeJson(Rep(false));
  ServeJson(
      Value(Document{{"pid", Value(store::BsonIdToSId(found["_id"]))}, {"rep", Value(true)}}));
}

void RepairRule::RepairFindPro() {
  if (!IsPost()) return;
  const std::string pid = GetString("pid");
  const Value fields(Document{{"list", Value(0)}, {"ids", Value(0)}, {"infofield", Value(0)}});
  store::DocResult read = store::VtProMgo.FindById(store::VtProColl, pid, fields);
  if (read.failed()) return ServeJson(ReadFailure("project " + pid, read.error));
  Value found = std::move(read.doc);
  common::Debug(store::VtProColl, pid);
  if (!found.is_doc() || found.doc()->empty()) return ServeJson(Rep(false));
  Document data = *found.doc();
  data.erase("_id");
  ServeJson(
      Value(Document{{"data", Value(std::move(data))}, {"pid", Value(pid)}, {"rep", Value(true)}}));
}

void RepairRule::RepairProSave() {
  if (!IsPost()) return;
  const Document form = GetPostForm();
  const auto it = form.find("pid");
  const std::string pid = it == form.end() ? std::string() : common::ObjToString(it->second);
  const auto marks = form.find("modifyinfo");
  const Value update_field = marks == form.end() ? Value() : marks->second;

  // The node makes the change: an entry it can never hear of would record a change not made.
  ChangeRunner run("项目修改 " + pid);
  if (!run.NeedNode(notify::kProjectNode)) return ServeJson(run.Reply());

  // The node reads one datagram: a longer notice would reach it cut off, as invalid JSON, and
  // the correction would be logged but never made.
  const std::string notice = notify::UpdateProNotice(pid, update_field);
  if (!notify::FitsDatagram(notice)) {
    common::LogLine("updatePro: the notice of " + pid + " does not fit a datagram (" +
                    std::to_string(notice.size()) + " bytes), nothing saved");
    return ServeJson(
        Value(Document{{"msg", Value("修改的字段过多，请分几次保存")}, {"rep", Value(false)}}));
  }

  // The entry is the change the Back office makes itself: its insert is the main write.
  const Value entry(ChangeLogDocument({.user = OperatorName(*this),
                                       .type = kProjectChanged,
                                       .reason = "修改项目外围字段",
                                       .id = pid,
                                       .oldinfo = DocumentOf(form, "oldData"),
                                       .newinfo = DocumentOf(form, "newData"),
                                       .modifyinfo = DocumentOf(form, "modifyinfo"),
                                       .coll = store::VtProColl}));
  if (!run.Wrote(Inserted(store::Mgo.Save(store::VtProRecord, entry)))) {
    return ServeJson(run.Reply());
  }

  common::Debug{notice};
  run.Effect(outbox::NodeNotice(pid, notify::kProjectNode, notice));
  ServeJson(run.Reply());
}

void RepairRule::RepairProRecord() {
  if (!IsPost()) {
    Render("repair/vt_pro_repair.html");
    return;
  }
  ServeLogPage(*this, store::Mgo, store::VtProRecord, Value(), "i_modifytime");
}

}  // namespace records
