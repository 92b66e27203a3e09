/*
 * Turns what a page sends into what the store keeps, and names the input that must not be kept. A
 * save parses its fields and marks, has SetMarks work out which marks to write against the stored
 * record, and folds the stored marks in with MergeMarks for the change log. ToStoredTypes then
 * converts the fields in place and yields the history entry, which ModifyHistoryEntry completes
 * and WriteModifyHistory appends. Apart from constants built on first use, the functions share no
 * state.
 */
#include "records/fields.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include <re2/re2.h>

#include "common/convert.hpp"
#include "common/dates.hpp"
#include "common/html_clean.hpp"
#include "common/json.hpp"
#include "store/mongo_args.hpp"
#include "store/mongo_handles.hpp"

namespace records {

using common::Document;
using common::Value;

namespace {

Document Projection(std::initializer_list<const char*> names) {
  Document d;
  for (const char* name : names) d.emplace(name, Value(1));
  return d;
}

}  // namespace

const Document& FieldMap() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const Document fields = Projection({"site", "spidercode", "href", "competehref"});
  return fields;
}

const Document& Field() {
  static const Document fields =
      Projection({"area",        "city",         "district",    "title",     "publishtime",
                  "projectname", "projectcode",  "budget",      "bidamount", "bidopentime",
                  "buyer",       "buyertagname", "buyerperson", "buyertel",  "agency",
                  "s_winner",    "winnerperson", "winnertel",   "subtype",   "toptype"});
  return fields;
}

// The lambda takes unsigned char because isxdigit is undefined for the negative values a plain
// char can hold. Both letter cases pass.
bool IsRecordId(std::string_view id) {
  return id.size() == 24 &&
         std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::optional<Document> ParseObject(std::string_view json) {
  auto parsed = common::ParseJson(json);
  if (!parsed || !parsed->is(common::Kind::Doc)) return std::nullopt;
  return std::move(parsed->as_doc());
}

std::optional<Document> ParseMarks(std::string_view json) {
  auto parsed = common::ParseJson(json);
  // Tested before the object check, which would otherwise turn null into a refusal.
  if (parsed && parsed->is_null()) return Document{};
  if (!parsed || !parsed->is(common::Kind::Doc)) return std::nullopt;
  Document marks = std::move(parsed->as_doc());
  std::erase_if(marks, [](const auto& entry) { return entry.second.is_null(); });
  return marks;
}

void MergeMarks(Document& marks, const Value& stored) {
  const Document* old = stored.doc();
  if (!old) return;
  for (const auto& [name, mark] : *old) {
    // Overwriting is what lets the stored mark win: sent {a:2, b:1} over stored {a:1, c:null}
    // gives {a:1, b:1}.
    if (!mark.is_null()) marks.insert_or_assign(name, mark);
  }
}

// The zero byte is refused because BSON ends a field name at the first one.
bool IsMarkName(std::string_view name) {
  return !name.empty() && !name.starts_with('$') && name.find('.') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void SetMarks(Document& set, const Document& marks, const Document& record) {
  const auto stored = record.find("modifyinfo");
  const Document* old = stored == record.end() ? nullptr : stored->second.doc();
  // The merge drops stored null marks that no sent mark replaces: only a whole write does that.
  const bool drops = old && std::any_of(old->begin(), old->end(), [&marks](const auto& kept) {
                       return kept.second.is_null() && !marks.contains(kept.first);
                     });
  if ((stored == record.end() || old) && !drops) {
    for (const auto& [name, mark] : marks) {
      if (old) {
        const auto kept = old->find(name);
        if (kept != old->end() && !kept->second.is_null()) continue;
      }
      set.insert_or_assign("modifyinfo." + name, mark);
    }
    return;
  }
  // Reached only when the record has a modifyinfo, so stored can be dereferenced: without one, old
  // is null, drops is false and the branch above returns.
  Document merged = marks;
  MergeMarks(merged, stored->second);
  // The whole field and paths below it are never set together, because MongoDB rejects such an
  // update as conflicting.
  set.insert_or_assign("modifyinfo", Value(std::move(merged)));
}

// The entry is a copy taken here, so what RepairSave adds to the update afterwards, such as
// modifytime, does not reach the history.
Document ToStoredTypes(Document& update) {
  Document entry;
  for (auto& [name, value] : update) {
    if (name == "extracttype" || name == "multipackage") {
      value = Value::Int(common::IntAllDef(value, 0));
    } else if (name == "publishtime" || name == "bidopentime") {
      value = Value::Int64(common::Int64All(value));
    } else if (name == "budget" || name == "bidamount") {
      value = Value::Float64(common::Float64All(value));
    } else if (name == "s_winner") {
      // Skips only the entry; the update keeps s_winner, from which RepairSave then looks up the
      // company ids.
      continue;
    }
    entry.insert_or_assign(name, value);
  }
  return entry;
}

Document ModifyHistoryEntry(Document entry) {
  // Replaces any updatetime the page sent among the fields.
  entry.insert_or_assign("updatetime", Value::Int64(common::NowUnix()));
  entry.insert_or_assign("modifypath", Value("Veltro维护"));
  return entry;
}

// The id should have passed IsRecordId, as it becomes the key of the upsert. $push appends without
// comparing, so writing the same entry twice stores it twice.
store::WriteResult WriteModifyHistory(std::string_view id, const Document& entry) {
  const Value query(Document{{"_id", Value(store::StringTOBsonId(id))}});
  const auto time = entry.find("updatetime");
  const Value update(Document{
      {"$set", Value(Document{{"updatetime", time == entry.end() ? Value::Int64(common::NowUnix())
                                                                 : time->second}})},
      {"$push", Value(Document{{"modify", Value(entry)}})},
  });
  return store::VTMgo.Update("bidding_modify_record", query, update, true, false);
}

store::WriteResult AppendModifyHistory(std::string_view id, Document entry) {
  return WriteModifyHistory(id, ModifyHistoryEntry(std::move(entry)));
}

namespace {

// Text that is a number as the stored conversion reads it: decimal, with an optional sign, fraction
// and exponent (the conversion reads text with blanks around it as 0).
bool IsNumberText(std::string_view text) {
  // FullMatch needs the whole text to fit: "12.", ".5" and "-1e3" pass, "1,000", "." and "12 " do
  // not.
  static const RE2 number(R"([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)");
  return RE2::FullMatch(text, number);
}

}  // namespace

// Stops at the first bad field, so with both wrong only budget is named. Values that are not text
// pass unchecked.
std::optional<std::string> NumberProblem(const Document& fields) {
  for (const std::string_view name : {"budget", "bidamount"}) {
    const auto found = fields.find(name);
    if (found == fields.end() || !found->second.is_text()) continue;
    const std::string_view text = found->second.str();
    if (text.empty() || IsNumberText(text)) continue;
    return std::string(name) + " 应为数字";
  }
  return std::nullopt;
}

// RepairSave calls this after RestoreBody, so the check sees the angle brackets as they would be
// stored.
std::optional<std::string> DetailProblem(const Document& fields) {
  const auto found = fields.find("detail");
  if (found == fields.end() || !found->second.is_text()) return std::nullopt;
  if (!common::HasActiveContent(found->second.str())) return std::nullopt;
  return std::string(kDetailActive);
}

}  // namespace records
