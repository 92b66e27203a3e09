// Resolving one crawler warning: update the bidding record it matches, publish it as a new
// record, or mark that nothing needs to be done.
#include "common/convert.hpp"
#include "common/dates.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "crawler/lua.hpp"
#include "crawler/warnings.hpp"
#include "notify/udp_task.hpp"
#include "records/change_log.hpp"
#include "records/change_runner.hpp"
#include "records/fields.hpp"
#include "records/lookup.hpp"
#include "records/operator_name.hpp"
#include "records/outbox.hpp"
#include "store/cache_codes.hpp"
#include "store/cache_fingerprint.hpp"
#include "store/cache_startup.hpp"
#include "store/mongo_handles.hpp"

namespace crawler {

using common::Document;
using common::Value;

namespace {

constexpr std::int64_t kUpdateRecord = 1;
constexpr std::int64_t kNothingToDo = 2;

Value Reply(std::string_view rep, bool success) {
  return Value(Document{{"rep", Value(rep)}, {"success", Value(success)}});
}

// A JSON object of the page; what cannot be decoded is logged and counts as empty.
Document DecodeObject(std::string_view json, std::string_view failure) {
  auto parsed = common::ParseJson(json);
  if (parsed && parsed->is(common::Kind::Doc)) return std::move(parsed->as_doc());
  common::Debug(failure, parsed ? "not a JSON object" : "invalid JSON");
  return {};
}

// The stored types of the fields a warning writes; keys the page did not send stay absent (a
// converted absent publishtime would be written as 0).
void ToStoredTypes(Document& update) {
  for (auto& [name, value] : update) {
    if (name == "extracttype" || name == "dataging" || name == "infoformat") {
      value = Value::Int(common::IntAllDef(value, 0));
    } else if (name == "publishtime" || name == "bidopentime") {
      value = Value::Int64(common::Int64All(value));
    } else if (name == "budget" || name == "bidamount") {
      value = Value::Float64(common::Float64All(value));
    }
  }
  common::FormatNumber(update);
}

std::string TextOf(const Document& doc, std::string_view key) {
  const auto it = doc.find(key);
  return it == doc.end() ? std::string() : common::ObjToString(it->second);
}

// The reply of a run: "rep" the message ("" when the record was written), "success", and the
// steps that wait beside them.
Value RunReply(const records::ChangeRunner& run, std::string_view failure) {
  const bool done = run.written() && !run.stopped();
  Document reply{{"rep", Value(done ? std::string_view() : failure)}, {"success", Value(done)}};
  Value pending = run.Reply()["pending"];
  if (!pending.is_null()) reply.emplace("pending", std::move(pending));
  return Value(std::move(reply));
}

// The run's own message when it stopped before the write; `write_failure` when the write failed.
Value StoppedReply(const records::ChangeRunner& run, std::string_view write_failure) {
  const bool at_write = run.msg() == records::kWriteFailed || run.msg() == records::kNothingMatched;
  return RunReply(run, at_write ? write_failure : std::string_view(run.msg()));
}

// Marks the warning resolved as a step of the record's change: a lost mark would leave the
// warning open, and a second publish would make a second record.
void TagStep(records::ChangeRunner& run, std::string_view record, std::int64_t state,
             std::string_view id, std::string_view reason, const Document& update) {
  run.Effect(records::outbox::WarningTag(record, kWarningColl, id,
                                         WarningResolution(state, reason, update)));
}

void UpdateRecord(Lua& action, const std::string& id, const std::string& bid,
                  const std::string& reasons, Document update, Document marks) {
  const std::string not_found = "未找到bidding数据,id:" + bid;
  if (!records::IsRecordId(bid)) return action.ServeJson(Reply(not_found, false));
  for (const auto& [name, mark] : marks) {
    // Each mark is written on a path of its own below modifyinfo.
    if (!records::IsMarkName(name)) {
      return action.ServeJson(Reply("字段名不可用，未做修改：" + name, false));
    }
  }
  records::ChangeRunner run("预警更新 " + bid);
  if (!run.NeedNode(notify::kIndexNode)) return action.ServeJson(RunReply(run, run.msg()));
  auto found = store::VTMgo.FindById(kBiddingColl, bid, Value());
  if (!run.ReadOutcome(found.state, found.error)) {
    return action.ServeJson(RunReply(run, run.msg()));
  }
  if (!found.found() || !found.doc.is_doc() || found.doc.doc()->empty()) {
    return action.ServeJson(Reply(not_found, false));
  }
  Value old = std::move(found.doc);
  old.as_doc().erase("_id");
  // Only the marks the record does not hold yet are written, each on its own path: a change
  // of the record running meanwhile keeps the marks it wrote.
  Document mark_writes;
  records::SetMarks(mark_writes, marks, old.as_doc());
  records::MergeMarks(marks, old["modifyinfo"]);
  // The project node hears of the change when the marks touch a project field: checked before
  // anything is written, like the index node.
  const bool tell_project = notify::TouchesProject(marks);
  if (tell_project && !run.NeedNode(notify::kProjectNode)) {
    return action.ServeJson(RunReply(run, run.msg()));
  }
  Document written = update;
  written.erase("modifyinfo");
  if (!marks.empty()) {
    update.erase("modifyinfo");
    for (auto& [path, mark] : mark_writes) update.insert_or_assign(path, std::move(mark));
  }

  if (!run.Log({.user = records::OperatorName(action),
                .type = records::kModified,
                .reason = reasons,
                .id = bid,
                .oldinfo = std::move(old),
                .newinfo = Value(written),
                .modifyinfo = Value(marks),
                .coll = std::string(kBiddingColl)})) {
    return action.ServeJson(RunReply(run, run.msg()));
  }
  const Value change(Document{{"$set", Value(update)}});
  if (!run.Wrote(store::VTMgo.UpdateById(kBiddingColl, Value(bid), change))) {
    common::Debug("更新失败");
    return action.ServeJson(StoppedReply(run, "更新bidding失败,id:" + bid));
  }
  common::Debug("更新成功");
  // Notices that do not leave wait in the outbox, as those of the record pages do.
  run.Effect(
      records::outbox::NodeNotice(bid, notify::kIndexNode, notify::IndexNotice(bid, kBiddingColl)));
  if (tell_project) {
    run.Effect(records::outbox::NodeNotice(bid, notify::kProjectNode,
                                           notify::UpdateInfoNotice(bid, kBiddingColl)));
  }
  run.Effect(records::outbox::KeyPurge(bid, store::RedisVTName, store::RedisDelKey1 + "*_" + bid));
  TagStep(run, bid, kUpdateRecord, id, reasons, written);
  action.ServeJson(RunReply(run, ""));
}

}  // namespace

void Lua::SpiderSave() {
  // Resolving changes data: only the page's POST does it.
  if (!IsPost()) return;
  const std::string id = GetString("id");
  const std::int64_t stype = GetInt("stype");
  const std::string reasons = GetString("reasons");
  common::Debug("id:", id, "stype:", Value::Int64(stype));

  if (stype == kNothingToDo) {
    const store::WriteResult tagged = TagToSpiderWarnErr(kNothingToDo, id, "无需修改或发布", {});
    if (!tagged.ok) {
      common::LogLine("warning " + id + " not resolved: " + tagged.error);
      return ServeJson(Reply(records::kWriteFailed, false));
    }
    ServeJson(Reply("", true));
    return;
  }

  const std::string bid = GetString("bid");
  common::Debug("bidding id:", bid);
  // The record fields as the page sent them: bodies keep their markup.
  Document update = DecodeObject(GetStringComm("update"), "data Unmarshal Failed：");
  Document marks = DecodeObject(GetString("modifyinfo"), "modifyinfo Unmarshal Failed：");
  std::erase_if(marks, [](const auto& mark) { return mark.second.is_null(); });
  // What the operator typed is checked before anything is written.
  if (auto problem = records::NumberProblem(update)) return ServeJson(Reply(*problem, false));
  if (auto problem = records::DetailProblem(update)) return ServeJson(Reply(*problem, false));
  if (!update.empty()) ToStoredTypes(update);

  if (stype == kUpdateRecord) {
    if (bid.empty()) {
      ServeJson(Reply("bidding id 为空", false));
      return;
    }
    return UpdateRecord(*this, id, bid, reasons, std::move(update), std::move(marks));
  }

  // Publish the announcement as a new record.
  const std::string href = TextOf(update, "href");
  const std::string sha = TextOf(update, "s_sha");
  const std::string competehref = TextOf(update, "competehref");
  const auto compete_it = update.find("iscompete");
  const bool iscompete = compete_it != update.end() && compete_it->second.boolean().value_or(false);

  const common::ObjectId new_id = common::ObjectId::Generate();
  const std::string new_hex = new_id.Hex();
  common::Debug("newId:", new_hex);
  update.insert_or_assign("_id", Value(new_id));
  std::string address = href;
  if (!competehref.empty()) {
    update.insert_or_assign("href", Value(records::VtHref(new_hex)));
    address = competehref;
  } else if (iscompete) {
    update.insert_or_assign("competehref", Value("#"));
  }
  update.erase("iscompete");
  update.insert_or_assign("comeintime", Value::Int64(common::NowUnix()));
  update.insert_or_assign("modifyinfo", Value(Document{}));

  const Value record(update);
  common::Debug{record};
  // The change log holds the new record before the insert: no record exists without its entry.
  records::ChangeRunner run("预警发布 " + new_hex);
  if (!run.Log({.user = records::OperatorName(*this),
                .type = records::kCreated,
                .reason = reasons,
                .id = new_hex,
                .oldinfo = Value(Document{}),
                .newinfo = record,
                .modifyinfo = Value(Document{}),
                .coll = std::string(kBiddingColl)})) {
    return ServeJson(RunReply(run, run.msg()));
  }
  if (!run.Wrote(store::VTMgo.SaveByOriID(kBiddingColl, record))) {
    // Nothing was published: the warning stays open for another try, and no duplicate-detection
    // entry points at a record that does not exist.
    return ServeJson(StoppedReply(run, "新增bidding失败,id:" + new_hex));
  }
  run.Effect(records::outbox::Fingerprint(new_hex, address, sha));
  TagStep(run, new_hex, stype, id, reasons, update);
  ServeJson(RunReply(run, ""));
}

}  // namespace crawler
