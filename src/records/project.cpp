// Project repair: the project node owns the project documents; a correction is recorded in the
// change log and told to the node, which changes the fields itself.
#include "common/convert.hpp"
#include "common/log.hpp"
#include "notify/udp_task.hpp"
#include "records/change_log.hpp"
#include "records/log_list.hpp"
#include "records/operator_name.hpp"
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
  const Value found = store::VtProMgo.FindOneByField(store::VtProColl, query, fields).doc;
  common::Debug{found};
  if (!found.is_doc() || found.doc()->empty()) return ServeJson(Rep(false));
  ServeJson(
      Value(Document{{"pid", Value(store::BsonIdToSId(found["_id"]))}, {"rep", Value(true)}}));
}

void RepairRule::RepairFindPro() {
  if (!IsPost()) return;
  const std::string pid = GetString("pid");
  const Value fields(Document{{"list", Value(0)}, {"ids", Value(0)}, {"infofield", Value(0)}});
  Value found = store::VtProMgo.FindById(store::VtProColl, pid, fields).doc;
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

  // The node reads one datagram: a longer notice would reach it cut off, as invalid JSON, and
  // the correction would be logged but never made.
  const std::string notice = notify::UpdateProNotice(pid, update_field);
  if (!notify::FitsDatagram(notice)) {
    common::LogLine("updatePro: the notice of " + pid + " does not fit a datagram (" +
                    std::to_string(notice.size()) + " bytes), nothing saved");
    return ServeJson(
        Value(Document{{"msg", Value("修改的字段过多，请分几次保存")}, {"rep", Value(false)}}));
  }

  Document entry = ChangeLogDocument({.user = OperatorName(*this),
                                      .type = kProjectChanged,
                                      .reason = "修改项目外围字段",
                                      .id = pid,
                                      .oldinfo = DocumentOf(form, "oldData"),
                                      .newinfo = DocumentOf(form, "newData"),
                                      .modifyinfo = DocumentOf(form, "modifyinfo")});
  if (store::Mgo.Save(store::VtProRecord, Value(std::move(entry))).empty()) {
    return ServeJson(Rep(false));
  }

  common::Debug{notice};
  // Without the node setting the action ends here with an empty reply, as it always has; a
  // notice that did not leave is the change runner's to retry.
  if (!notify::SendToNode(notify::kProjectNode, notice).sent &&
      !notify::NodeAddr(notify::kProjectNode)) {
    return;
  }
  ServeJson(Rep(true));
}

void RepairRule::RepairProRecord() {
  if (!IsPost()) {
    Render("repair/vt_pro_repair.html");
    return;
  }
  ServeLogPage(*this, store::Mgo, store::VtProRecord, Value(), "i_modifytime");
}

}  // namespace records
