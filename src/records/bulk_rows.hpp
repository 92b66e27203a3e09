// The rows of the spreadsheet bulk pages: how a modification row turns into the values, removals
// and field marks written, and which rows are refused before anything is read or written. The
// preview and the save routes both decide through these functions, so what the preview shows is
// what the save does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"

namespace records {

// The mark every field changed by a bulk row receives.
inline constexpr std::string_view kBulkMark = "Veltro维护";
inline constexpr std::string_view kModifyFailed = "更新失败";
inline constexpr std::string_view kDeleteFailed = "删除失败";

// The rows of a save request's `data`: a JSON list of objects. Any other text gives no rows.
std::vector<common::Document> DecodeRows(std::string_view json);

// The row's `_id` when it is text, else "".
std::string RowId(const common::Document& row);

// A text value equal to "DEL" in any letter case: the field is to be removed.
bool IsDel(const common::Value& v);

// What a modification row writes.
struct ModifyChange {
  common::Document set;    // the new values, modifyinfo holding the marks to store
  common::Document unset;  // the fields to remove, each with ""
  common::Document marks;  // this change's marks: every key of the row but `_id`
  std::string refusal;     // why the row is refused before any store is touched; "" when not
};

// A value as the modification writes it under key: budget and bidamount as 64-bit floats; other
// keys holding "time" as 64-bit integers when the value's printed form is ten characters long.
// Nothing, with the reason in refusal, for a ten-character time text that is no integer.
std::optional<common::Value> BulkValue(std::string_view key, const common::Value& value,
                                       std::string& refusal);

// The change of one row. The record's stored marks play no part: the marks sent in the row's
// modifyinfo (when a document) with this change's marks laid over them replace them.
ModifyChange BuildModifyChange(const common::Document& row);

// The reason a row's id refuses it ("" for a record id).
std::string IdRefusal(std::string_view id);

}  // namespace records
