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
#include "records/fields.hpp"
#include "records/lookup.hpp"
#include "records/operator_name.hpp"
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

}  // namespace

void SaveUpdateLog(web::Action& action, int s_type, std::string_view reasons, std::string_view bid,
                   Value old, Value update, Value modifyinfo) {
  records::WriteChangeLog({.user = records::OperatorName(action),
                           .type = s_type,
                           .reason = std::string(reasons),
                           .id = std::string(bid),
                           .oldinfo = std::move(old),
                           .newinfo = std::move(update),
                           .modifyinfo = std::move(modifyinfo)});
}

void Lua::SpiderSave() {
  // Resolving changes data: only the page's POST does it.
  if (!IsPost()) return;
  const std::string id = GetString("id");
  const std::int64_t stype = GetInt("stype");
  const std::string reasons = GetString("reasons");
  common::Debug("id:", id, "stype:", Value::Int64(stype));

  if (stype == kNothingToDo) {
    TagToSpiderWarnErr(kNothingToDo, id, "无需修改或发布", {});
    ServeJson(Reply("", true));
    return;
  }

  const std::string bid = GetString("bid");
  common::Debug("bidding id:", bid);
  // The record fields as the page sent them: bodies keep their markup.
  Document update = DecodeObject(GetStringComm("update"), "data Unmarshal Failed：");
  Document marks = DecodeObject(GetString("modifyinfo"), "modifyinfo Unmarshal Failed：");
  std::erase_if(marks, [](const auto& mark) { return mark.second.is_null(); });
  if (!update.empty()) ToStoredTypes(update);

  if (stype == kUpdateRecord) {
    if (bid.empty()) {
      ServeJson(Reply("bidding id 为空", false));
      return;
    }
    Value old = store::VTMgo.FindById(kBiddingColl, bid, Value()).doc;
    if (!old.is_doc() || old.doc()->empty()) {
      ServeJson(Reply("未找到bidding数据,id:" + bid, false));
      return;
    }
    old.as_doc().erase("_id");
    records::MergeMarks(marks, old["modifyinfo"]);
    if (!marks.empty()) update.insert_or_assign("modifyinfo", Value(marks));

    const Value change(Document{{"$set", Value(update)}});
    if (!store::VTMgo.UpdateById(kBiddingColl, Value(bid), change).ok) {
      common::Debug("更新失败");
      ServeJson(Reply("更新bidding失败,id:" + bid, false));
      return;
    }
    common::Debug("更新成功");
    // Without a node setting the action ends here, with the record written and the warning
    // still open; a notice that did not leave is the change runner's to retry.
    if (!notify::BiddingIndexUdp(bid, kBiddingColl).sent && !notify::NodeAddr(notify::kIndexNode)) {
      return;
    }
    if (notify::TouchesProject(marks) && !notify::ProjectSetUdp(bid, kBiddingColl).sent &&
        !notify::NodeAddr(notify::kProjectNode)) {
      return;
    }
    if (records::IsRecordId(bid)) {
      // Not retried yet when it fails.
      (void)store::DelByCodePattern(store::RedisVTName, store::RedisDelKey1 + "*_" + bid);
    }
    update.erase("modifyinfo");
    SaveUpdateLog(*this, records::kModified, reasons, bid, std::move(old), Value(update),
                  Value(marks));
    TagToSpiderWarnErr(kUpdateRecord, id, reasons, update);
    ServeJson(Reply("", true));
    return;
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
  if (!store::VTMgo.SaveByOriID(kBiddingColl, record).ok) {
    // Nothing was published: the warning stays open for another try, and no duplicate-detection
    // entry points at a record that does not exist.
    ServeJson(Reply("新增bidding失败,id:" + new_hex, false));
    return;
  }
  // Not retried yet when it fails: the crawler may then import the announcement again.
  (void)store::PutHrefRedis(address, sha, new_hex);
  SaveUpdateLog(*this, records::kCreated, reasons, new_hex, Value(Document{}), record,
                Value(Document{}));
  TagToSpiderWarnErr(stype, id, reasons, update);
  ServeJson(Reply("", true));
}

}  // namespace crawler
