// Manual creation and publishing: records entered by hand on the simple form (body cleaned from
// pasted HTML) or on the publishing form (fields chosen from the dictionaries, body as typed).
#include <algorithm>
#include <optional>

#include "common/config.hpp"
#include "common/convert.hpp"
#include "common/dates.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "notify/udp_task.hpp"
#include "records/change_log.hpp"
#include "records/change_runner.hpp"
#include "records/detail_clear.hpp"
#include "records/edit_save.hpp"
#include "records/fields.hpp"
#include "records/lookup.hpp"
#include "records/operator_name.hpp"
#include "records/outbox.hpp"
#include "records/repair_rule.hpp"
#include "store/bloom_client.hpp"
#include "store/dictionaries.hpp"
#include "store/mongo_handles.hpp"
#include "store/oss_client.hpp"
#include "store/oss_upload.hpp"

namespace records {

using common::Document;
using common::List;
using common::Value;

namespace {

constexpr std::string_view kCreator = "sdxzbiddingsjzypc";  // spidercode of hand-made records
constexpr std::string_view kByHand = "Veltro维护";

Value Rep(bool ok) {
  return Value(Document{{"rep", Value(ok)}});
}

Value Refusal(std::string_view msg) {
  return Value(Document{{"msg", Value(msg)}, {"rep", Value(false)}});
}

const Value& Member(const Document& doc, std::string_view key) {
  const auto it = doc.find(key);
  return it == doc.end() ? common::NullValue() : it->second;
}

std::string TextMember(const Document& doc, std::string_view key) {
  return common::ObjToString(Member(doc, key));
}

// The record fields a save sends in `data`, read as the conversions read documents (apostrophes
// stand for quotation marks; the page sends its own apostrophes as \u0027). Only a JSON object
// counts: anything else would create a record with no fields from the form.
std::optional<Document> FormRecord(std::string text) {
  std::replace(text.begin(), text.end(), '\'', '"');
  return ParseObject(text);
}

void ReplaceEvery(std::string& s, std::string_view what, std::string_view with) {
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

std::string TrimBlanks(std::string_view s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(' ') - first + 1));
}

// One body text into the upload service under "<id>.txt". A failure is logged with the action
// and told to the run as a waiting upload.
void UploadBody(ChangeRunner& run, std::string_view action, std::string_view bucket_id,
                const std::string& id, const std::string& text) {
  if (text.empty()) return;
  const std::string error = run.Effect(outbox::Upload(id, bucket_id, id + ".txt", text));
  if (error.empty()) return;
  const std::string what =
      bucket_id == "detail" ? "上传 OSS detail  失败" : "上传 OSS contenthtml 失败";
  common::LogLine(std::string(action) + " " + id + " " + what + " {" + error + "}");
}

// Registers a key of the new record for duplicate detection.
void Register(ChangeRunner& run, const std::string& id, std::string_view filter,
              std::string_view key) {
  run.Effect(outbox::Bloom(id, filter, key));
}

// Stores a body text of the new record in the object store.
void PutBody(ChangeRunner& run, std::string_view bucket, const std::string& id,
             const std::string& text) {
  run.Effect(outbox::ObjectPut(id, bucket, id, text));
}

// Whether the address is one of the public site's own pages, which say nothing of the source.
bool IsPublicPage(std::string_view href) {
  return href.find(common::ConfigText("site_base_url") + "/") != std::string_view::npos;
}

void LogNewId(const std::string& id) {
  common::LogLine("当前新增id： " + id);
}

// Beside "rep" of a stored new record: where it is, so that the page can link to its lookup and
// edit page before the index knows it.
Document Created(const std::string& id) {
  return Document{{"id", Value(id)}, {"coll", Value(store::VtCollNameOne)}};
}

// The fields every hand-made record gets besides those of the form.
void SetCommonFields(Document& record, const std::string& detail) {
  record.insert_or_assign("spidercode", Value(kCreator));
  record.insert_or_assign("s_sha", Value(common::Sha(detail)));
  record.insert_or_assign("dataging", Value(0));
  record.insert_or_assign("comeintime", Value::Int64(common::NowUnix()));
  record.insert_or_assign("detail_isvalidity", Value(1));
}

// Keys of the publishing form whose value is converted or moved rather than stored as sent; for a
// competitor's record also datatype (not stored) and href (the source goes to competehref).
bool IsDerivedKey(std::string_view key, bool competitor) {
  static constexpr std::string_view kConverted[] = {"publishtime", "detail", "budget",
                                                    "bidamount",   "winner", "contenthtml"};
  if (key == "datatype" || key == "href") return competitor;
  return std::ranges::find(kConverted, key) != std::end(kConverted);
}

// The record of the publishing form. Generic keys go in first, so that a derived value (the
// competitor's source address, the winner, the amounts) always wins over a form key of the same
// name, whatever order the keys come in.
Document PublishedRecord(const Document& J, const std::string& id, Document& marks) {
  const bool competitor = Member(J, "datatype") == Value("竞品");
  Document S;
  auto sent = [](const Value& v) { return !v.is_null() && !(v.is_text() && v.str().empty()); };
  for (const auto& [k, v] : J) {
    if (!sent(v) || IsDerivedKey(k, competitor)) continue;
    S.insert_or_assign(k, v);
    if (k == "buyer") marks.insert_or_assign("buyer", Value(kByHand));
  }
  for (const auto& [k, v] : J) {
    if (!sent(v) || !IsDerivedKey(k, competitor)) continue;
    if (k == "datatype") {
      S.insert_or_assign("href", Value(VtHref(id)));
      S.insert_or_assign("competehref", Value(TrimBlanks(TextMember(J, "href"))));
    } else if (k == "publishtime") {
      S.insert_or_assign(k, Value::Int64(common::Int64All(v)));
    } else if (k == "detail") {
      S.insert_or_assign(k, Value(RestoreBody(common::ObjToString(v))));
    } else if (k == "budget" || k == "bidamount") {
      S.insert_or_assign(k, Value(common::Float64All(v)));
      marks.insert_or_assign(k, Value(kByHand));
    } else if (k == "winner") {
      S.insert_or_assign("s_winner", Value(common::ObjToString(v)));
      marks.insert_or_assign("s_winner", Value(kByHand));
    } else if (k == "contenthtml") {
      std::string html = common::ObjToString(v);
      ReplaceEvery(html, "\n", "</br>");
      S.insert_or_assign(k, Value(std::move(html)));
    }
  }
  // After every key: the winner's companies are looked up once s_winner is final.
  if (sent(Member(J, "winner"))) {
    List entids = companyFun(S);
    if (!entids.empty()) S.insert_or_assign("entidlist", Value(std::move(entids)));
  }
  return S;
}

}  // namespace

void RepairRule::RepairCreate() {
  Document data;
  for (const char* key :
       {"title", "site", "href", "channel", "publishtime", "area", "city", "district"}) {
    data.emplace(key, Value(""));
  }
  data.emplace("infoformat", Value("1"));
  Render("repair/vt_create.html", {{"data", Value(std::move(data))}});
}

void RepairRule::RepairCleanPreview() {
  if (!IsPost()) return;
  const common::Cleaned c = detailClear(common::ObjToString(Member(GetPostForm(), "detail")));
  if (!c.ok()) return ServeJson(Refusal(c.refusal));
  ServeJson(Value(Document{
      {"data", Value(Document{{"detail", Value(c.text)}, {"s_sha", Value(common::Sha(c.text))}})},
      {"rep", Value(true)}}));
}

void RepairRule::RepairNewSave() {
  // A record is created only by the page's script, never by a link.
  if (!IsPost()) return;
  const Document form = GetPostForm();
  auto record = FormRecord(TextMember(form, "data"));
  if (!record) return ServeJson(Rep(false));
  Document& U = *record;
  if (auto problem = NumberProblem(U)) return ServeJson(Refusal(*problem));
  const std::string reasons = TextMember(form, "reasons");
  const std::string contenthtml = TextMember(form, "contenthtml");
  const std::string summary = TextMember(form, "summary");

  const common::Cleaned cleaned = detailClear(TextMember(form, "detail"));
  if (!cleaned.ok()) return ServeJson(Refusal(cleaned.refusal));
  const std::string& c = cleaned.text;

  U.insert_or_assign("contenthtml", Value(contenthtml));
  U.insert_or_assign("detail", Value(c));
  if (!summary.empty()) U.insert_or_assign("summary", Value(summary));

  const common::ObjectId oid = common::ObjectId::Generate();
  U.insert_or_assign("_id", Value(oid));
  const std::string i = oid.Hex();

  if (Member(U, "site") == Value("竞品网站")) {
    U.insert_or_assign("competehref", Value(TextMember(U, "href")));
    U.insert_or_assign("href", Value("#"));
  }

  SetCommonFields(U, c);
  U.insert_or_assign("publishtime", Value::Int64(common::Int64All(Member(U, "publishtime"))));
  const Value infoformat = U.contains("infoformat")
                               ? Value(static_cast<int>(common::IntAllDef(U["infoformat"], 0)))
                               : Value(1);
  U.insert_or_assign("infoformat", infoformat);

  // The change log holds the new record before the insert: no record exists without its entry.
  ChangeRunner run("新增 " + i);
  if (!run.Log({.user = OperatorName(*this),
                .type = kCreated,
                .reason = reasons,
                .id = i,
                .oldinfo = Value(Document{}),
                .newinfo = Value(U),
                .modifyinfo = std::nullopt,
                .coll = store::VtCollNameOne}) ||
      !run.Wrote(store::VTMgo.SaveByOriID(store::VtCollNameOne, Value(U)))) {
    return ServeJson(run.Reply());
  }

  // Only a stored record is registered: a registration without one would suppress the
  // announcement when the crawler meets it later.
  UploadBody(run, "RepairNewSave", "detail", i, c);
  UploadBody(run, "RepairNewSave", "contenthtml", i, contenthtml);
  if (const std::string href = TextMember(U, "href"); !IsPublicPage(href)) {
    Register(run, i, "href", href);
  }
  Register(run, i, "detail", common::FilterDetail(c));
  PutBody(run, store::OssBucketNameDetail, i, c);
  PutBody(run, store::OssBucketNameContenthtml, i, contenthtml);
  LogNewId(i);
  ServeJson(run.Reply(Created(i)));
}

void RepairRule::RepairNewAdd() {
  auto texts = [](const std::vector<std::string>& list) {
    List out;
    out.reserve(list.size());
    for (const auto& s : list) out.emplace_back(s);
    return Value(std::move(out));
  };
  auto lists = [&texts](const store::TextLists& map) {
    Document out;
    for (const auto& [k, v] : map) out.emplace(k, texts(v));
    return Value(std::move(out));
  };
  Render("repair/vt_create_new.html", {{"province", texts(store::Province)},
                                       {"city", lists(store::ProvinceCitys)},
                                       {"district", lists(store::CityDistricts)},
                                       {"topTypeArr", texts(store::TopTypeArr)},
                                       {"subTypeMap", lists(store::SubTypeMap)},
                                       {"buyerClass", texts(store::BuyerClass)},
                                       {"scopeClass", Value(store::ScopeClassMap)}});
}

void RepairRule::RepairPub() {
  if (!IsPost()) return;
  auto sent = FormRecord(common::ObjToString(Member(GetPostForm(), "data")));
  if (!sent) return ServeJson(Rep(false));
  const Document& J = *sent;
  common::Debug(Value(J));
  if (auto problem = NumberProblem(J)) return ServeJson(Refusal(*problem));
  if (auto problem = DetailProblem(J)) return ServeJson(Refusal(*problem));

  const common::ObjectId oid = common::ObjectId::Generate();
  const std::string i = oid.Hex();
  // A record the index never hears of is found by no one: without a usable index node nothing
  // is created (a retry would otherwise make a second record).
  ChangeRunner run("发布 " + i);
  if (!run.NeedNode(notify::kIndexNode)) return ServeJson(run.Reply());
  Document M;
  Document S = PublishedRecord(J, i, M);
  S.insert_or_assign("_id", Value(oid));

  common::Debug(Value(S));
  const std::string detail = TextMember(S, "detail");
  SetCommonFields(S, detail);
  S.insert_or_assign("infoformat", Value(1));
  S.insert_or_assign("extracttype", Value(0));
  if (!M.empty()) S.insert_or_assign("modifyinfo", Value(M));
  common::Debug("save:", Value(S));

  if (!run.Log({.user = OperatorName(*this),
                .type = kCreated,
                .reason = "Veltro直接新增数据",
                .id = i,
                .oldinfo = std::nullopt,
                .newinfo = Value(S),
                .modifyinfo = std::nullopt,
                .coll = store::VtCollNameOne}) ||
      !run.Wrote(store::VTMgo.SaveByOriID(store::VtCollNameOne, Value(S)))) {
    return ServeJson(run.Reply());
  }

  UploadBody(run, "RepairPub", "detail", i, detail);
  UploadBody(run, "RepairPub", "contenthtml", i, TextMember(S, "contenthtml"));
  const std::string href = TextMember(S, "href");
  const std::string competehref = TextMember(S, "competehref");
  if (!IsPublicPage(href)) {
    Register(run, i, "href", href);
  } else if (!competehref.empty() && competehref != "#") {
    Register(run, i, "href", competehref);
  }
  Register(run, i, "detail", common::FilterDetail(detail));
  LogNewId(i);

  const std::string notice = notify::IndexNotice(i, store::VtCollNameOne);
  common::Debug("udp---1---------", notice);
  run.Effect(outbox::NodeNotice(i, notify::kIndexNode, notice));
  ServeJson(run.Reply(Created(i)));
}

}  // namespace records
