#include "records/edit_save.hpp"

#include "common/convert.hpp"
#include "common/dates.hpp"
#include "common/log.hpp"
#include "notify/udp_task.hpp"
#include "records/change_log.hpp"
#include "records/fields.hpp"
#include "records/operator_name.hpp"
#include "records/record_colls.hpp"
#include "records/redis_repair.hpp"
#include "records/repair_rule.hpp"
#include "store/cache_codes.hpp"
#include "store/mongo_args.hpp"
#include "store/mongo_handles.hpp"
#include "store/oss_client.hpp"

namespace records {

using common::Document;
using common::List;
using common::Value;

namespace {

void ReplaceEvery(std::string& s, std::string_view what, std::string_view with) {
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

const Value& Member(const Document& doc, std::string_view key) {
  const auto it = doc.find(key);
  return it == doc.end() ? common::NullValue() : it->second;
}

std::string TextMember(const Document& doc, std::string_view key) {
  return common::ObjToString(Member(doc, key));
}

Value Rep(bool ok) {
  return Value(Document{{"rep", Value(ok)}});
}

Value BadColl() {
  return Value(Document{{"msg", Value(kBadColl)}, {"rep", Value(false)}});
}

// The company id of one name: the cache first, then the register.
std::string CompanyId(const std::string& name) {
  std::string id = store::GetStr("qyxy_id", name);
  if (!id.empty()) return id;
  const Value query(Document{{"company_name", Value(name)}});
  const Value sort(Document{{"updatetime", Value(-1)}});
  const Value fields(Document{{"company_name", Value(1)}});
  const auto found = store::EntMgo.Find("qyxy_std", query, sort, fields, false, -1, 0);
  if (found.docs.empty()) return id;
  const Value& first_id = found.docs.front()["_id"];
  id = first_id.is_text() ? std::string(first_id.str()) : std::string();
  // Only a cache fill: without it the register answers again next time.
  (void)store::Put("qyxy_id", name, Value(id), 0);
  return id;
}

}  // namespace

List companyFun(const Document& doc) {
  List ids;
  const std::string winners = TextMember(doc, "s_winner");
  std::size_t start = 0;
  while (start <= winners.size()) {
    auto end = winners.find(',', start);
    if (end == std::string::npos) end = winners.size();
    const std::string name = winners.substr(start, end - start);
    if (!name.empty()) {
      const std::string id = CompanyId(name);
      ids.emplace_back(id.empty() ? std::string("-") : id);
    }
    start = end + 1;
  }
  return ids;
}

std::string RestoreBody(std::string_view text) {
  std::string s(text);
  ReplaceEvery(s, "&#60;", "<");
  ReplaceEvery(s, "&#62;", ">");
  ReplaceEvery(s, "\n", "</br>");
  return s;
}

void RepairRule::RepairEdit() {
  const std::string id = GetString("id");
  const std::string coll = GetString("coll");
  if (!IsRecordColl(coll)) return WriteError(400, kBadColl);
  Value record = store::VTMgo.FindById(coll, id, Value()).doc;
  Document data;
  if (const Document* found = record.doc()) data = *found;
  Document vars;
  for (const char* body : {"detail", "contenthtml", "summary"}) {
    vars.emplace(body, Value(TextMember(data, body)));
    data.erase(body);
  }
  data.erase("_id");
  vars.emplace("data", Value(std::move(data)));
  vars.emplace("id", Value(id));
  vars.emplace("coll", Value(coll));
  Render("repair/vt_edit.html", vars);
}

void RepairRule::RepairSave() {
  if (!IsPost()) return;
  const std::string coll = GetString("coll");
  // The upsert below would create any collection it is given.
  if (!IsRecordColl(coll)) return ServeJson(BadColl());
  const std::string id = GetString("id");
  // The upsert below would otherwise create a record under the all-zero id.
  if (!IsRecordId(id)) return ServeJson(Rep(false));

  auto update = ParseObject(GetString("data"));
  if (!update) common::Debug("data Unmarshal Failed：", "not a JSON object");
  auto marks = ParseMarks(GetString("modifyinfo"));
  if (!marks) common::Debug("modifyinfo Unmarshal Failed：", "not a JSON object");
  if (!marks || marks->empty()) return ServeJson(Rep(false));
  // Edited fields that cannot be read leave nothing to save, and nothing to say to the page.
  if (!update) return;
  Document& U = *update;
  Document& M = *marks;

  const Value found = store::VTMgo.FindById(coll, id, Value()).doc;
  Document stored = found.is_doc() ? *found.doc() : Document{};
  stored.erase("_id");

  for (const char* body : {"detail", "contenthtml"}) {
    const std::string text = TextMember(U, body);
    if (!text.empty()) U.insert_or_assign(body, Value(RestoreBody(text)));
  }
  MergeMarks(M, Member(stored, "modifyinfo"));

  U.erase("_id");
  Document history = ToStoredTypes(U);
  if (U.contains("s_winner")) {
    List entids = companyFun(U);
    if (!entids.empty()) U.insert_or_assign("entidlist", Value(std::move(entids)));
  }
  U.insert_or_assign("modifyinfo", Value(M));
  U.insert_or_assign("modifytime", Value::Int64(common::NowUnix()));
  common::FormatNumber(U);
  const Value query(Document{{"_id", Value(store::StringTOBsonId(id))}});
  common::Debug(query, Value(U));
  const Value set(Document{{"$set", Value(U)}});
  if (!store::VTMgo.Update(coll, query, set, true, false).ok) return ServeJson(Rep(false));

  if (const std::string detail = TextMember(U, "detail"); !detail.empty()) {
    // A failed put is printed by the object-store layer; not retried yet.
    (void)store::OssPutObject(store::OssBucketNameDetail, id, detail);
  }
  if (const std::string html = TextMember(U, "contenthtml"); !html.empty()) {
    (void)store::OssPutObject(store::OssBucketNameContenthtml, id, html);
  }

  const std::string index_notice = notify::IndexNotice(id, coll);
  common::Debug("udp---1---------", index_notice);
  // Without the node setting the action ends here with an empty reply, as it always has; a
  // notice that did not leave is the change runner's to retry.
  if (!notify::SendToNode(notify::kIndexNode, index_notice).sent &&
      !notify::NodeAddr(notify::kIndexNode)) {
    return;
  }
  if (notify::TouchesProject(M)) {
    const std::string project_notice = notify::UpdateInfoNotice(id, coll);
    common::Debug("udp---2---------", project_notice);
    if (!notify::SendToNode(notify::kProjectNode, project_notice).sent &&
        !notify::NodeAddr(notify::kProjectNode)) {
      return;
    }
  }

  (void)PurgeCachedPages(id);  // not retried yet when it fails
  StartDelDetailRedis(id);

  WriteChangeLog({.user = OperatorName(*this),
                  .type = kModified,
                  .reason = GetString("reasons"),
                  .id = id,
                  .oldinfo = Value(std::move(stored)),
                  .newinfo = Value(U),
                  .modifyinfo = Value(M)});
  AppendModifyHistory(id, std::move(history));
  ServeJson(Rep(true));
}

}  // namespace records
