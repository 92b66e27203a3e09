/*
 * Answers lookups of a single bidding record and searches of the site list. A record lookup turns
 * what the operator pasted into an id with RecordIdOfIdentity, checks that id, reads the record,
 * marks its source with IsJp and leaves a log entry before replying. Failures on that path answer
 * through Refusal, with a message telling a bad id, an unavailable store and a missing record
 * apart. The site search passes its pattern and paging to the shared list reply.
 */
#include "consoles/vt_data.hpp"

#include <re2/re2.h>

#include "common/article.hpp"
#include "common/codec.hpp"
#include "common/convert.hpp"
#include "common/log.hpp"
#include "consoles/list_reply.hpp"
#include "records/change_runner.hpp"
#include "records/fields.hpp"
#include "records/lookup.hpp"
#include "records/operator_name.hpp"
#include "store/mongo_handles.hpp"
#include "web/list_page.hpp"

namespace consoles {

using common::Document;
using common::Value;

namespace {

// The menu page each route belongs to: access follows the operator's menu.
constexpr const char* kFinderPage = "/service/vt/find";  // the information finder
constexpr const char* kSitePage = "/service/vt/site";    // the site list

Value Refusal(std::string msg) {
  return Value(Document{{"msg", Value(std::move(msg))}, {"rep", Value(false)}});
}

}  // namespace

// Finds the id in steps: unescape, strip the work-bench prefix, then count article addresses. No
// address or more than one leaves id empty, which callers must check.
IdentityId RecordIdOfIdentity(std::string_view identity) {
  // Only the length is tested here, so 24 bytes of other text also pass through unchanged;
  // FindInfo checks the form afterwards.
  if (identity.size() == 24) return {std::string(identity), std::string(identity)};
  IdentityId out;
  // Text that cannot be unescaped becomes "", matches no address and so yields no id.
  out.decoded = common::QueryUnescape(identity).value_or("");
  std::string text = out.decoded;
  const records::UrlPatterns& p = records::Patterns();
  if (text.find("page_workDesktop/work-bench") != std::string::npos) {
    // Only the working copy is shortened; decoded keeps the full text for the refusal message.
    RE2::Replace(&text, p.rpreUrl, "");
  }
  // Every match counts: a text with two article addresses names no one record.
  re2::StringPiece input(text);
  std::string kind, encoded, first_kind, first_encoded;
  int matches = 0;
  // FindAndConsume moves input past each match and overwrites kind and encoded, so the first pair
  // is saved apart. The loop stops at the second match, as two already make the text ambiguous.
  // input points into text, which must not change while this runs.
  while (matches < 2 && RE2::FindAndConsume(&input, p.regpre, &kind, &encoded)) {
    if (++matches == 1) {
      first_kind = kind;
      first_encoded = encoded;
    }
  }
  if (matches == 1) {
    common::Debug("findInfo --- type/decode id ---", first_kind, first_encoded);
    const auto ids = common::CommonDecodeArticle(first_kind, first_encoded);
    if (ids && !ids->empty()) out.id = ids->front();
  }
  return out;
}

bool IsJp(const Value& site) {
  const std::string_view s = site.str();
  return site.is_text() && (s == "中国招标与采购网" || s == "元博网（采购与招标网）");
}

// The record lookup writes the lookup log: POST only.
void RegisterVtData(web::App& app) {
  app.AddAction<VtData>(
      "VtData",
      {
          {"/service/vt/find", WEB_HANDLER(VtData::FindData), kFinderPage},
          {"/service/vt/find/info", WEB_HANDLER(VtData::FindInfo), kFinderPage, web::kPostOnly},
          {"/service/vt/site", WEB_HANDLER(VtData::FindSite), kSitePage},
      });
}

void VtData::FindData() {
  Render("vt/vt_data.html");
}

// Looks up one record by the pasted identity and replies with its mapped fields plus the "jp"
// flag.
void VtData::FindInfo() {
  if (!IsPost()) return;
  const std::string user = records::OperatorName(*this);
  const IdentityId found = RecordIdOfIdentity(GetString("identity"));
  common::Debug("findInfo --- url/id ---", found.id);
  // This covers both an identity without a single address and a 24-byte text that is no record id,
  // before the store is asked.
  if (!records::IsRecordId(found.id)) return ServeJson(Refusal("id验证失败, " + found.decoded));

  store::DocResult read = store::VTMgo.FindById("bidding", found.id, Value(records::FieldMap()));
  // A failed read is answered apart from an empty result, so an outage does not look like a record
  // that does not exist.
  if (read.failed()) {
    common::LogLine("record " + found.id + " not read: " + read.error);
    return ServeJson(Refusal(std::string(records::kStoreUnavailable)));
  }
  Value record = std::move(read.doc);
  const Document* doc = record.doc();
  if (!doc || doc->empty()) return ServeJson(Refusal("id查询失败, " + found.id));
  record.set("jp", Value(IsJp(record["site"])));

  // A trace of lookups only; a lost entry is logged by the store layer.
  (void)store::Mgo.Save("vt_find_log", Value(Document{{"type", Value("查询信息")},
                                                      {"infoid", Value(found.id)},
                                                      {"login_user", Value(user)}}));
  ServeJson(Value(Document{{"data", std::move(record)}, {"rep", Value(true)}}));
}

// One route serves both uses: a GET renders the page, and a POST from it returns the matching
// rows.
void VtData::FindSite() {
  if (!IsPost()) {
    Render("vt/vt_site.html");
    return;
  }
  const web::ListPage page = web::ReadListPage(*this);
  // The search text is the operator's pattern, handed to the store as a value.
  const Value query(Document{{"site", Value(Document{{"$regex", Value(GetString("identity"))}})}});
  // Built once on the first search and shared by later requests, so it must stay constant.
  static const Value fields(Document{{"site", Value(1)},
                                     {"domain", Value(1)},
                                     {"area", Value(1)},
                                     {"city", Value(1)},
                                     {"district", Value(1)},
                                     {"site_type", Value(1)}});
  ServeJson(ListReply(store::MgoEdit, "site", query, fields, page));
}

}  // namespace consoles
