/*
 * Decodes the rows of a bulk save and works out what each one would write, without touching a
 * store. BuildModifyChange sorts a row's fields into values to set and fields to remove, using
 * IsDel and BulkValue, then adds the marks. Refusals come back as text for the caller to test
 * before it uses the result.
 */
#include "records/bulk_rows.hpp"

#include <cctype>

#include "common/convert.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "records/fields.hpp"

namespace records {

using common::Document;
using common::Value;

std::vector<Document> DecodeRows(std::string_view json) {
  std::vector<Document> rows;
  const auto parsed = common::ParseJson(json);
  if (!parsed || !parsed->list()) return rows;
  // One bad element discards the rows before it too: a list of two objects and a number gives no
  // rows.
  for (const Value& v : *parsed->list()) {
    // A list that is not made of objects does not decode as rows at all.
    if (!v.doc()) return {};
    rows.push_back(*v.doc());
  }
  return rows;
}

std::string RowId(const Document& row) {
  const auto it = row.find("_id");
  return it != row.end() && it->second.is_text() ? std::string(it->second.str()) : std::string();
}

bool IsDel(const Value& v) {
  if (!v.is_text()) return false;
  const std::string_view s = v.str();
  return s.size() == 3 && std::toupper(static_cast<unsigned char>(s[0])) == 'D' &&
         std::toupper(static_cast<unsigned char>(s[1])) == 'E' &&
         std::toupper(static_cast<unsigned char>(s[2])) == 'L';
}

// For publishtime, "1700000000" becomes an integer, "2024-01-02" is also ten characters but is
// refused, and "2024-1-2" has eight and stays text.
std::optional<Value> BulkValue(std::string_view key, const Value& value, std::string& refusal) {
  if (key == "budget" || key == "bidamount") return Value::Float64(common::Float64All(value));
  if (key.find("time") == std::string_view::npos) return value;
  // Only text and numbers have a printed form that can be a Unix time.
  if (!value.is_text() && !value.is_number()) return value;
  if (common::FormatV(value).size() != 10) return value;
  if (value.is_text() && !common::ParseDecimalInt(value.str())) {
    refusal = std::string(key) + " 的值 \"" + std::string(value.str()) + "\" 不是数字时间";
    return std::nullopt;
  }
  return Value::Int64(common::Int64All(value));
}

ModifyChange BuildModifyChange(const Document& row) {
  ModifyChange c;
  for (const auto& [key, value] : row) {
    if (key == "_id") continue;
    c.marks.insert_or_assign(key, Value(std::string(kBulkMark)));
    // Tested before conversion, so "del" under budget removes the field instead of being read as a
    // number.
    if (IsDel(value)) {
      c.unset.insert_or_assign(key, Value(""));
      continue;
    }
    auto converted = BulkValue(key, value, c.refusal);
    // The change is incomplete here, with later fields and modifyinfo not yet handled, so callers
    // must check refusal first.
    if (!converted) return c;
    c.set.insert_or_assign(key, std::move(*converted));
  }
  if (const auto sent = row.find("modifyinfo"); sent != row.end()) {
    // The marks go into the document sent; anything else cannot take them.
    if (!sent->second.doc()) {
      c.refusal = "modifyinfo 不是文档";
      return c;
    }
    Document stored = *sent->second.doc();
    // On a shared name this change's mark wins; other marks sent in the row are kept.
    for (const auto& [name, mark] : c.marks) stored.insert_or_assign(name, mark);
    // Replaces the plain copy of modifyinfo that the loop put into set.
    c.set.insert_or_assign("modifyinfo", Value(std::move(stored)));
  } else {
    c.set.insert_or_assign("modifyinfo", Value(c.marks));
  }
  return c;
}

std::string IdRefusal(std::string_view id) {
  if (IsRecordId(id)) return {};
  // An _id that is not text also counts as missing, because RowId returns "" for it.
  return id.empty() ? "缺少 _id" : "_id \"" + std::string(id) + "\" 不是24位十六进制的记录id";
}

}  // namespace records
