#include "consoles/oprd_data.hpp"

#include <re2/re2.h>

#include "common/article.hpp"
#include "common/config.hpp"
#include "common/convert.hpp"
#include "common/dates.hpp"
#include "common/log.hpp"
#include "records/fields.hpp"
#include "records/lookup.hpp"
#include "records/operator_name.hpp"
#include "store/elastic_config.hpp"
#include "store/mongo_args.hpp"
#include "store/mongo_handles.hpp"

namespace consoles {

using common::Document;
using common::Value;

namespace {

// The menu page each route belongs to: access follows the operator's menu.
constexpr const char* kOprdPage = "/service/oprd/modify";  // operations-data editing

constexpr const char* kColl = "oprd_bidding";
constexpr const char* kLog = "oprd_log";
constexpr const char* kIndex = "oprd_bidding_v1";

Value Refusal(std::string_view msg) {
  return Value(Document{{"msg", Value(msg)}, {"rep", Value(false)}});
}

Value Rep(bool ok) {
  return Value(Document{{"rep", Value(ok)}});
}

// The record by a plain id, with the edited fields.
Value FoundRecord(const std::string& id) {
  const Value record = store::OprdMgo.FindById(kColl, id, Value(records::Field())).doc;
  const Document* doc = record.doc();
  if (!doc || doc->empty()) return Refusal("id: " + id + "，找不到！");
  return Value(Document{{"data", record}, {"rep", Value(true)}});
}

void RemoveAll(std::string& s, std::string_view what) {
  if (what.empty()) return;
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) {
    s.erase(pos, what.size());
  }
}

void WriteOprdLog(const std::string& user, std::string_view reason, Value oldinfo,
                  std::optional<Value> newinfo) {
  Document entry{{"s_modifyuser", Value(user)},
                 {"i_modifytime", Value::Int64(common::NowUnix())},
                 {"s_modifyreason", Value(reason)},
                 {"o_oldinfo", std::move(oldinfo)}};
  if (newinfo) entry.emplace("o_newinfo", std::move(*newinfo));
  // Unchecked as before: the change runner is to check it.
  (void)store::OprdMgo.Save(kLog, Value(std::move(entry)));
}

}  // namespace

std::string OprdIdFromUrl(std::string_view url) {
  std::string rest(url);
  RemoveAll(rest, common::ConfigText("site_base_url") + "/article/content/");
  RE2::GlobalReplace(&rest, records::Patterns().rsuf, "");
  const auto ids = common::CommonDecodeArticle("content", rest);
  return ids && !ids->empty() ? ids->front() : std::string();
}

OprdChange PrepareOprdChange(Document data) {
  OprdChange change;
  for (auto it = data.begin(); it != data.end();) {
    if (it->second.is_text() && it->second.str() == "del") {
      change.removed.push_back(it->first);
      it = data.erase(it);
      continue;
    }
    if (it->first == "publishtime" || it->first == "bidopentime") {
      it->second = Value::Int64(common::Int64All(it->second));
    } else if (it->first == "budget" || it->first == "bidamount") {
      it->second = Value::Float64(common::Float64All(it->second));
    }
    ++it;
  }
  common::FormatNumber(data);
  change.set = std::move(data);
  return change;
}

Document OprdUpdate(const OprdChange& change) {
  Document update;
  if (!change.removed.empty()) {
    Document unset;
    for (const auto& name : change.removed) unset.insert_or_assign(name, Value(""));
    update.emplace("$unset", Value(std::move(unset)));
  }
  if (!change.set.empty()) update.emplace("$set", Value(change.set));
  return update;
}

// Saving and deleting take POST only.
void RegisterOprdData(web::App& app) {
  app.AddAction<OprdData>(
      "OprdData",
      {
          {"/service/oprd/modify", WEB_HANDLER(OprdData::ModifyData), kOprdPage},
          {"/service/oprd/find/id", WEB_HANDLER(OprdData::FindById), kOprdPage},
          {"/service/oprd/find/url", WEB_HANDLER(OprdData::FindByUrl), kOprdPage},
          {"/service/oprd/del", WEB_HANDLER(OprdData::DelData), kOprdPage, web::kPostOnly},
          {"/service/oprd/modify/save", WEB_HANDLER(OprdData::SaveData), kOprdPage, web::kPostOnly},
      });
}

void OprdData::ModifyData() {
  Render("oprd/bidding_modify.html");
}

void OprdData::FindById() {
  std::string id = GetString("_id");
  if (!records::IsRecordId(id)) id = common::Scramblers.SE.DecodeString(id);
  if (!records::IsRecordId(id)) return ServeJson(Refusal("id错误！"));
  ServeJson(FoundRecord(id));
}

void OprdData::FindByUrl() {
  const std::string id = OprdIdFromUrl(GetString("url"));
  if (!records::IsRecordId(id)) return ServeJson(Refusal("href不正确"));
  ServeJson(FoundRecord(id));
}

void OprdData::SaveData() {
  // A link or an image must not be able to change a record.
  if (!IsPost()) return;
  const std::string id = GetString("id");
  // The id also becomes a path of the index URL below.
  if (!records::IsRecordId(id)) return ServeJson(Rep(false));
  auto data = records::ParseObject(GetString("data"));
  if (!data) common::Debug("data Unmarshal Failed：", "not a JSON object");

  Value old = store::OprdMgo.FindById(kColl, id, Value(records::Field())).doc;
  Document oldinfo = old.is_doc() ? *old.doc() : Document{};
  oldinfo.erase("_id");

  const OprdChange change = PrepareOprdChange(data ? std::move(*data) : Document{});
  const Document update = OprdUpdate(change);
  // An empty update document would replace the whole record.
  if (update.empty()) return ServeJson(Rep(false));
  common::Debug(id, Value(update));
  if (!store::OprdMgo.UpdateById(kColl, Value(id), Value(update)).ok) return ServeJson(Rep(false));

  // Removed fields stay in the index entry: the partial update only sets.
  if (auto es = store::VtEs.Take()) {
    const auto reply = es->UpdateDoc(kIndex, id, Value(change.set), true);
    if (!reply.ok()) common::Debug("update es err:", reply.error);
  }
  WriteOprdLog(records::OperatorName(*this), "修改", Value(std::move(oldinfo)), Value(change.set));
  ServeJson(Rep(true));
}

void OprdData::DelData() {
  if (!IsPost()) return;
  const std::string id = GetString("_id");
  if (!records::IsRecordId(id)) return ServeJson(Refusal("id: " + id + "，错误！"));

  // The log keeps the only copy of the record: it is written before the deletion.
  Value record = store::OprdMgo.FindById(kColl, id, Value()).doc;
  Document oldinfo = record.is_doc() ? *record.doc() : Document{};
  oldinfo.erase("_id");
  WriteOprdLog(records::OperatorName(*this), "删除", Value(std::move(oldinfo)), std::nullopt);

  const Value query(Document{{"_id", Value(store::StringTOBsonId(id))}});
  if (!store::OprdMgo.Del(kColl, query).ok) return ServeJson(Rep(false));

  if (auto es = store::VtEs.Take()) {
    const auto reply = es->DeleteDoc(kIndex, id, true);
    if (!reply.ok()) common::Debug("delete es err:", reply.error);
  }
  ServeJson(Rep(true));
}

}  // namespace consoles
