#include "consoles/oprd_data.hpp"

#include <re2/re2.h>

#include "common/article.hpp"
#include "common/config.hpp"
#include "common/convert.hpp"
#include "common/dates.hpp"
#include "common/log.hpp"
#include "records/change_runner.hpp"
#include "records/fields.hpp"
#include "records/lookup.hpp"
#include "records/operator_name.hpp"
#include "records/outbox.hpp"
#include "store/elastic_client.hpp"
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

// The record by a plain id, with the edited fields. A failed read is told as such: "not found"
// would send the operator looking for a record that is there.
Value FoundRecord(const std::string& id) {
  const auto found = store::OprdMgo.FindById(kColl, id, Value(records::Field()));
  if (found.failed()) {
    common::LogLine("operations record " + id + " not read: " + found.error);
    return Refusal(records::kStoreUnavailable);
  }
  const Document* doc = found.doc.doc();
  if (!found.found() || !doc || doc->empty()) return Refusal("id: " + id + "，找不到！");
  return Value(Document{{"data", found.doc}, {"rep", Value(true)}});
}

void RemoveAll(std::string& s, std::string_view what) {
  if (what.empty()) return;
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) {
    s.erase(pos, what.size());
  }
}

Document OprdLog(const std::string& user, std::string_view reason, const std::string& id,
                 Value oldinfo, std::optional<Value> newinfo) {
  Document entry{{"s_modifyuser", Value(user)},
                 {"i_modifytime", Value::Int64(common::NowUnix())},
                 {"s_modifyreason", Value(reason)},
                 {"s_backupid", Value(id)},
                 {"o_oldinfo", std::move(oldinfo)}};
  if (newinfo) entry.emplace("o_newinfo", std::move(*newinfo));
  return entry;
}

// Reads the record for a change; stops the run when the read fails or there is no record.
std::optional<Document> ReadForChange(records::ChangeRunner& run, const std::string& id,
                                      const Value& fields) {
  auto found = store::OprdMgo.FindById(kColl, id, fields);
  if (!run.ReadOutcome(found.state, found.error)) return std::nullopt;
  if (!found.found() || !found.doc.doc()) {
    run.Stop(records::kRecordAbsent);
    return std::nullopt;
  }
  Document record = std::move(*found.doc.doc());
  record.erase("_id");
  return record;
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
  // A number typed wrong would be stored as 0.
  if (data) {
    if (auto problem = records::NumberProblem(*data)) return ServeJson(Refusal(*problem));
  }

  const OprdChange change = PrepareOprdChange(data ? std::move(*data) : Document{});
  const Document update = OprdUpdate(change);
  // An empty update document would replace the whole record.
  if (update.empty()) return ServeJson(Rep(false));

  records::ChangeRunner run("运营数据修改 " + id);
  auto oldinfo = ReadForChange(run, id, Value(records::Field()));
  if (!oldinfo) return ServeJson(run.Reply());
  if (!run.LogTo(store::OprdMgo, kLog,
                 OprdLog(records::OperatorName(*this), "修改", id, Value(std::move(*oldinfo)),
                         Value(change.set)))) {
    return ServeJson(run.Reply());
  }
  common::Debug(id, Value(update));
  if (!run.Wrote(store::OprdMgo.UpdateById(kColl, Value(id), Value(update)))) {
    return ServeJson(run.Reply());
  }

  // Removed fields stay in the index entry: the partial update only sets.
  run.Effect(records::outbox::SearchIndexUpdate(id, kIndex, change.set));
  ServeJson(run.Reply());
}

void OprdData::DelData() {
  if (!IsPost()) return;
  const std::string id = GetString("_id");
  if (!records::IsRecordId(id)) return ServeJson(Refusal("id: " + id + "，错误！"));

  // The log keeps the only copy of the record: it is stored before the deletion.
  records::ChangeRunner run("运营数据删除 " + id);
  auto record = ReadForChange(run, id, Value());
  if (!record) return ServeJson(run.Reply());
  if (!run.LogTo(store::OprdMgo, kLog,
                 OprdLog(records::OperatorName(*this), "删除", id, Value(std::move(*record)),
                         std::nullopt))) {
    return ServeJson(run.Reply());
  }
  const Value query(Document{{"_id", Value(store::StringTOBsonId(id))}});
  if (!run.Wrote(store::OprdMgo.Del(kColl, query))) return ServeJson(run.Reply());

  run.Effect(records::outbox::SearchIndexDelete(id, kIndex));
  ServeJson(run.Reply());
}

}  // namespace consoles
