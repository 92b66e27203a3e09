/*
 * Reads the outbox entries from the store, reshapes them into per-record groups for the template,
 * and passes the page's two commands on to the outbox code. Groups relies on the sort order that
 * List asks for, since it compares each entry only with the one before it. Retry and Discard
 * differ only in the outbox function and the log wording they hand to Act, which checks the id,
 * runs the function and answers in JSON. The page keeps no state between requests.
 */
#include "consoles/outbox_page.hpp"

#include <functional>

#include "common/convert.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "records/change_runner.hpp"
#include "records/outbox.hpp"
#include "store/mongo_handles.hpp"

namespace consoles {

using common::Document;
using common::List;
using common::Value;

namespace {

// Entries the page lists; the health page counts them all.
constexpr std::int64_t kListed = 1000;
// Payload texts are cut to this many bytes on the page (a body can be large).
constexpr std::size_t kShown = 300;

bool IsEntryId(std::string_view id) {
  return common::ObjectId::FromHex(id).has_value();
}

// An absent field counts as 0, so an entry that lacks one still gives a complete row.
std::int64_t Number(const Document& doc, std::string_view key) {
  const auto found = doc.find(key);
  return found == doc.end() ? 0 : common::Int64All(found->second);
}

std::string Text(const Document& doc, std::string_view key) {
  const auto found = doc.find(key);
  return found == doc.end() ? std::string() : common::ObjToString(found->second);
}

// The payload as compact JSON, long texts cut.
std::string Shown(const Document& doc) {
  // An entry without a payload shows an empty text instead of failing the page.
  const auto payload = doc.find("payload");
  if (payload == doc.end()) return {};
  std::string text = common::ToJson(payload->second, common::JsonStyle::Compact);
  if (text.size() > kShown) {
    // The cut is made in bytes and may split a UTF-8 character. If it falls after two bytes of a
    // three-byte character, the loop drops the continuation byte and the check after it the lead
    // byte, leaving 298 bytes before the ellipsis.
    text.resize(kShown);
    // Not in the middle of a character.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) {
      text.pop_back();
    }
    // The lead byte has lost its continuation bytes by now, so it must go too. A multi-byte
    // character that ended exactly at the cut is dropped as well.
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
    text += "…";
  }
  return text;
}

// The page's rows: one group per record, its entries in the order they were made.
Value Groups(const List& docs) {
  List groups;
  std::string current;
  for (const Value& v : docs) {
    const Document* doc = v.doc();
    if (!doc) continue;
    const auto id = doc->find("_id");
    // The buttons address an entry by the hex form of its id, so one without an object id gets no
    // row.
    if (id == doc->end() || !id->second.oid()) continue;
    const std::string record = Text(*doc, "record");
    // The empty check opens a group for a first entry whose record text is "", which would
    // otherwise equal the initial value of current and leave back() without a group.
    if (groups.empty() || record != current) {
      current = record;
      groups.emplace_back(Document{{"record", Value(record)}, {"steps", Value(List{})}});
    }
    groups.back().as_doc()["steps"].as_list().emplace_back(
        Document{{"id", Value(id->second.oid()->Hex())},
                 {"kind", Value(Text(*doc, "kind"))},
                 {"state", Value(Text(*doc, "state"))},
                 {"tries", Value::Int64(Number(*doc, "tries"))},
                 {"created", Value::Int64(Number(*doc, "created"))},
                 {"next_try", Value::Int64(Number(*doc, "next_try"))},
                 {"last_error", Value(Text(*doc, "last_error"))},
                 {"payload", Value(Shown(*doc))}});
  }
  return Value(std::move(groups));
}

std::string OperatorOf(web::Action& action) {
  const auto& user = action.SessionUser();
  return user ? common::ObjToString((*user)["name"]) : std::string("-");
}

// Runs one command on the entry named by the request. The three refusals stay distinct: a
// malformed id never reaches the store, a failed write reports the store, and a write that reached
// no entry tells the operator that the step has already left the queue.
void Act(OutboxPage& page, std::string_view what,
         const std::function<store::WriteResult(std::string_view)>& act) {
  const std::string id = page.GetString("id");
  if (!IsEntryId(id)) {
    return page.ServeJson(Document{{"rep", Value(false)}, {"msg", Value("id格式不正确")}});
  }
  const store::WriteResult done = act(id);
  if (!done.ok) {
    return page.ServeJson(
        Document{{"rep", Value(false)}, {"msg", Value(records::kStoreUnavailable)}});
  }
  if (!done.reached()) {
    return page.ServeJson(Document{{"rep", Value(false)}, {"msg", Value("该步骤已不在队列中")}});
  }
  // Logged only once the entry was really reached, so the log names the operator of each change
  // that took effect.
  common::LogLine("outbox: entry " + id + " " + std::string(what) + " by " + OperatorOf(page));
  page.ServeJson(Document{{"rep", Value(true)}});
}

}  // namespace

void OutboxPage::List() {
  // Sorting by record keeps the entries of one record adjacent, as Groups needs, and seq orders
  // them within it.
  const auto found = store::Mgo.Find(records::outbox::Coll(), Value(Document{}),
                                     Value(Document{{"record", Value(1)}, {"seq", Value(1)}}),
                                     Value(), false, 0, kListed);
  // A failed read answers 503, so an outage is not mistaken for an empty outbox.
  if (found.failed()) {
    common::LogLine("outbox page not shown: read failed: " + found.error);
    return WriteError(503, records::kStoreUnavailable);
  }
  const records::outbox::Stats stats = records::outbox::CurrentStats();
  T.insert_or_assign("groups", Groups(found.docs));
  T.insert_or_assign("limit", Value::Int64(kListed));
  T.insert_or_assign("lost", Value::Int64(stats.lost));
  Render("repair/vt_outbox.html");
}

void OutboxPage::Retry() {
  Act(*this, "set to be tried again now", records::outbox::RetryNow);
}

void OutboxPage::Discard() {
  Act(*this, "discarded", records::outbox::Discard);
}

// Both commands change stored entries and therefore accept POST only; all three routes share one
// access page.
void RegisterOutboxPage(web::App& app) {
  const std::string page(web::kDiagnosticsPage);
  app.AddAction<OutboxPage>(
      "OutboxPage",
      {
          {"/service/outbox", WEB_HANDLER(OutboxPage::List), page},
          {"/service/outbox/retry", WEB_HANDLER(OutboxPage::Retry), page, web::kPostOnly},
          {"/service/outbox/discard", WEB_HANDLER(OutboxPage::Discard), page, web::kPostOnly},
      });
}

}  // namespace consoles
