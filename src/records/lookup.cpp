/*
 * Finds stored records by id, by public article URL or by fingerprint and answers POST requests
 * with JSON. A URL is first reduced to an id and then takes the same path as an id: check it, look
 * in two collections in turn, add a public link to what was found. Whether a read failed or merely
 * found nothing is carried along as a state, since the two get different messages. The URL
 * patterns are built once per process and shared by later calls.
 */
#include "records/lookup.hpp"

#include "common/article.hpp"
#include "common/codec.hpp"
#include "common/config.hpp"
#include "common/convert.hpp"
#include "common/log.hpp"
#include "records/change_runner.hpp"
#include "records/fields.hpp"
#include "records/repair_rule.hpp"
#include "store/mongo_args.hpp"
#include "store/mongo_handles.hpp"

namespace records {

using common::Document;
using common::List;
using common::Value;

namespace {

std::string SiteBaseUrl() {
  return common::ConfigText("site_base_url");
}

// The search resumes at the cut, so "xabab" without "ab" goes to "xab" and then to "x". An empty
// text is found at every position and removes nothing, so without the first check the loop would
// not end.
void ReplaceAll(std::string& s, std::string_view what) {
  if (what.empty()) return;
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) {
    s.erase(pos, what.size());
  }
}

struct Found {
  store::ReadState state = store::ReadState::kAbsent;
  List records;
  std::string coll;
};

// The record in the first record collection, else in the second. A collection that could not
// be read is no "not there": the lookup fails rather than look in the other one and say the
// record is missing.
Found FindRecord(const std::string& id) {
  const Value query(Document{{"_id", Value(store::StringTOBsonId(id))}});
  for (const std::string* coll : {&store::VtCollNameOne, &store::VtCollNameTwo}) {
    auto found = store::VTMgo.Find(*coll, query, Value(), Value(), false, -1, 0);
    if (found.failed()) {
      common::LogLine("record " + id + " not looked up in " + *coll + ": " + found.error);
      return Found{store::ReadState::kFailed, {}, *coll};
    }
    if (found.found()) return Found{store::ReadState::kFound, std::move(found.docs), *coll};
  }
  return Found{};
}

Value Refusal(std::string_view msg) {
  return Value(Document{{"msg", Value(msg)}, {"rep", Value(false)}});
}

Value NotFound(store::ReadState state) {
  return Refusal(state == store::ReadState::kFailed ? kStoreUnavailable : "未查询到数据");
}

Value Success(List records, const std::string& coll) {
  createVtHref(records);
  return Value(Document{
      {"data", Value(std::move(records))}, {"orgColl", Value(coll)}, {"rep", Value(true)}});
}

// Finding by id, shared by the id and URL lookups; bad_id is the caller's message.
Value LookupById(const std::string& id, std::string_view bad_id, bool log) {
  if (!IsRecordId(id)) return Refusal(bad_id);
  Found found = FindRecord(id);
  if (log) common::Debug(store::VtCollNameOne, id);
  if (found.state != store::ReadState::kFound) return NotFound(found.state);
  return Success(std::move(found.records), found.coll);
}

std::string Unescape(std::string_view s) {
  return common::QueryUnescape(s).value_or("");
}

}  // namespace

// The static's one-time initialisation lets concurrent first calls share one object. It is not
// deleted, so references to it stay valid until the process exits.
const UrlPatterns& Patterns() {
  static const UrlPatterns* patterns = [] {
    auto* p = new UrlPatterns;
    const std::string base = SiteBaseUrl();
    p->rpre = base + "/article/content/";
    p->rpre1 = base + "/article/bdprivate/";
    p->rpre2 = base + "/article/mailprivate/";
    return p;
  }();
  return *patterns;
}

std::string VtHref(std::string_view id) {
  return SiteBaseUrl() + "/article/content/" +
         common::CommonEncodeArticle("content", {std::string(id)}) + ".html";
}

void createVtHref(List& records) {
  for (auto& record : records) {
    // An element that is no document has no _id to link and stays as it is.
    if (!record.is_doc()) continue;
    const std::string id = store::BsonIdToSId(record["_id"]);
    record.set("vthref", Value(VtHref(id)));
  }
}

std::string IdFromVturl(std::string_view vturl) {
  const UrlPatterns& p = Patterns();
  std::string u = Unescape(vturl);
  if (u.find("page_workDesktop/work-bench") != std::string::npos) {
    RE2::Replace(&u, p.rpreUrl, "");
    // The link is itself an escaped parameter of the outer URL, so it needs a second unescape once
    // the part before it is cut.
    u = Unescape(u);
  }
  struct Kind {
    const char* word;
    const std::string* prefix;
  };
  for (const Kind kind :
       {Kind{"content", &p.rpre}, Kind{"bdprivate", &p.rpre1}, Kind{"mailprivate", &p.rpre2}}) {
    // The first kind whose word occurs anywhere in the text decides. With the base URL in front,
    // "/article/content/Ab1.html?x=2" is cut to "Ab1.html?x=2", then to "Ab1", which is decoded.
    if (u.find(kind.word) == std::string::npos) continue;
    ReplaceAll(u, *kind.prefix);
    RE2::GlobalReplace(&u, p.rsuf, "");
    const auto ids = common::CommonDecodeArticle(kind.word, u);
    return ids && !ids->empty() ? ids->front() : std::string();
  }
  return "";
}

void RepairRule::RepairList() {
  Render("repair/vt_repair.html");
}

void RepairRule::SearchID() {
  if (!IsPost()) return;
  ServeJson(LookupById(GetString("_id"), "id格式不正确", true));
}

void RepairRule::SearchVturl() {
  if (!IsPost()) return;
  ServeJson(LookupById(IdFromVturl(GetString("vturl")), "href格式不正确", false));
}

void RepairRule::SearchSha() {
  if (!IsPost()) return;
  const std::string sha = GetString("sha");
  if (sha.empty()) return ServeJson(Refusal("参数错误"));
  const Value query(Document{{"s_sha", Value(sha)}});
  // MongoDB returns _id unless it is excluded, and createVtHref needs it to build the link.
  const Value fields(Document{{"title", Value(1)}, {"publishtime", Value(1)}, {"href", Value(1)}});
  auto found = store::VTMgo.Find("bidding", query, Value(), fields, false, 0, 20);
  if (found.failed()) common::LogLine("records of sha " + sha + " not read: " + found.error);
  // Covers an absent record as well as a failed read; NotFound picks the message by the state.
  if (!found.found()) return ServeJson(NotFound(found.state));
  ServeJson(Success(std::move(found.docs), store::VtCollNameOne));
}

}  // namespace records
