#include "records/edit_save.hpp"

#include "common/convert.hpp"
#include "common/dates.hpp"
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

// The company id of one name: the cache first, then the register. Found with the id ("" when
// the register has none), or failed when the register could not be read.
store::Read<std::string> CompanyId(const std::string& name) {
  std::string id = store::GetStr("qyxy_id", name);
  if (!id.empty()) return store::Read<std::string>::Found(std::move(id));
  const Value query(Document{{"company_name", Value(name)}});
  const Value sort(Document{{"updatetime", Value(-1)}});
  const Value fields(Document{{"company_name", Value(1)}});
  const auto found = store::EntMgo.Find("qyxy_std", query, sort, fields, false, -1, 0);
  if (found.failed()) return store::Read<std::string>::Failed(found.error);
  if (found.docs.empty()) return store::Read<std::string>::Found({});
  const Value& first_id = found.docs.front()["_id"];
  id = first_id.is_text() ? std::string(first_id.str()) : std::string();
  // Only a cache fill: without it the register answers again next time.
  (void)store::Put("qyxy_id", name, Value(id), 0);
  return store::Read<std::string>::Found(std::move(id));
}

}  // namespace

store::Read<List> CompanyIds(const Document& doc) {
  List ids;
  const std::string winners = TextMember(doc, "s_winner");
  std::size_t start = 0;
  while (start <= winners.size()) {
    auto end = winners.find(',', start);
    if (end == std::string::npos) end = winners.size();
    const std::string name = winners.substr(start, end - start);
    if (!name.empty()) {
      const auto id = CompanyId(name);
      if (id.failed()) return store::Read<List>::Failed(id.error);
      ids.emplace_back(id.value.empty() ? std::string("-") : id.value);
    }
    start = end + 1;
  }
  return store::Read<List>::Found(std::move(ids));
}

List companyFun(const Document& doc) {
  return CompanyIds(doc).value;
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
  const auto found = store::VTMgo.FindById(coll, id, Value());
  // A blank form here would say the record is missing, and saving it would write over the
  // stored record.
  if (found.failed()) {
    common::LogLine("edit page of " + id + " not shown: read failed: " + found.error);
    return WriteError(503, kStoreUnavailable);
  }
  Document data;
  if (const Document* doc = found.doc.doc()) data = *doc;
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
  for (const auto& [name, mark] : M) {
    // Each mark is written on a path of its own below modifyinfo.
    if (!IsMarkName(name)) {
      common::LogLine("save of " + id + " refused: no field name: " + name);
      return ServeJson(Value(
          Document{{"msg", Value("字段名不可用，未做修改：" + name)}, {"rep", Value(false)}}));
    }
  }

  ChangeRunner run("记录保存 " + id);
  if (!run.NeedNode(notify::kIndexNode)) return ServeJson(run.Reply());
  if (notify::TouchesProject(M) && !run.NeedNode(notify::kProjectNode)) {
    return ServeJson(run.Reply());
  }
  // Absent: the upsert creates the record.
  auto read = run.Read(coll, id, false);
  if (!read) return ServeJson(run.Reply());
  Document stored = std::move(*read);

  for (const char* body : {"detail", "contenthtml"}) {
    const std::string text = TextMember(U, body);
    if (!text.empty()) U.insert_or_assign(body, Value(RestoreBody(text)));
  }
  if (auto problem = DetailProblem(U)) {
    run.Stop(*problem);
    return ServeJson(run.Reply());
  }
  // Only the marks the record does not hold yet are written, each on its own path: a save
  // running meanwhile keeps the marks it wrote.
  Document mark_writes;
  SetMarks(mark_writes, M, stored);
  MergeMarks(M, Member(stored, "modifyinfo"));
  // The stored marks may name a project field the sent ones did not.
  const bool touches_project = notify::TouchesProject(M);
  if (touches_project && !run.NeedNode(notify::kProjectNode)) return ServeJson(run.Reply());

  U.erase("_id");
  Document history = ToStoredTypes(U);
  if (U.contains("s_winner")) {
    auto entids = CompanyIds(U);
    // A "-" for a company the register could not be asked about would be stored as its answer.
    if (!run.ReadOutcome(entids.state, entids.error)) return ServeJson(run.Reply());
    if (!entids.value.empty()) U.insert_or_assign("entidlist", Value(std::move(entids.value)));
  }
  U.insert_or_assign("modifyinfo", Value(M));
  U.insert_or_assign("modifytime", Value::Int64(common::NowUnix()));
  common::FormatNumber(U);

  if (!run.Log({.user = OperatorName(*this),
                .type = kModified,
                .reason = GetString("reasons"),
                .id = id,
                .oldinfo = Value(std::move(stored)),
                .newinfo = Value(U),
                .modifyinfo = Value(M),
                .coll = coll})) {
    return ServeJson(run.Reply());
  }
  const Value query(Document{{"_id", Value(store::StringTOBsonId(id))}});
  common::Debug(query, Value(U));
  Document written = U;
  written.erase("modifyinfo");
  for (auto& [path, mark] : mark_writes) written.insert_or_assign(path, std::move(mark));
  const Value set(Document{{"$set", Value(std::move(written))}});
  if (!run.Wrote(store::VTMgo.Update(coll, query, set, true, false))) {
    return ServeJson(run.Reply());
  }

  for (const auto& [field, bucket] : {std::pair{"detail", store::OssBucketNameDetail},
                                      std::pair{"contenthtml", store::OssBucketNameContenthtml}}) {
    if (const std::string text = TextMember(U, field); !text.empty()) {
      run.Effect(outbox::ObjectPut(id, bucket, id, text));
    }
  }

  const std::string index_notice = notify::IndexNotice(id, coll);
  common::Debug("udp---1---------", index_notice);
  run.Effect(outbox::NodeNotice(id, notify::kIndexNode, index_notice));
  if (touches_project) {
    const std::string project_notice = notify::UpdateInfoNotice(id, coll);
    common::Debug("udp---2---------", project_notice);
    run.Effect(outbox::NodeNotice(id, notify::kProjectNode, project_notice));
  }

  run.Effect(outbox::CachePurge(id));
  StartDelDetailRedis(id);  // its failure is logged by the background task

  run.Effect(outbox::History(id, std::move(history)));
  ServeJson(run.Reply());
}

}  // namespace records
