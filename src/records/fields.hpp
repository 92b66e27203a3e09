// The bidding record's fields as the maintenance actions read and write them: the field
// catalogues, the field marks and the stored types of fields a page sends.
#pragma once

#include <optional>
#include <string_view>

#include "common/value.hpp"
#include "store/result.hpp"

namespace records {

// Projections (field name to 1): the source fields shown by the information finder, and the
// fields the operations-data console edits.
const common::Document& FieldMap();
const common::Document& Field();

// True for a record id: 24 hexadecimal digits.
bool IsRecordId(std::string_view id);

// A JSON object text as a document; nothing for any other text.
std::optional<common::Document> ParseObject(std::string_view json);

// Field marks sent by a page: JSON null gives no marks, text that is no object nothing. Null
// marks count as absent and are dropped.
std::optional<common::Document> ParseMarks(std::string_view json);

// Lays the stored marks over the new ones: a name present in both keeps its stored mark, names
// only in the new marks are added, so the marks of a record only grow. Stored null marks are
// absent and do not hide a new one. `stored` counts only when it is a document.
void MergeMarks(common::Document& marks, const common::Value& stored);

// Whether a mark can be written on a path of its own below modifyinfo: a path splits at ".",
// and a name that is empty or starts with "$" is no field the store accepts.
bool IsMarkName(std::string_view name);

// Adds to `set` (the document of a $set) the writes of the sent marks over those the stored
// `record` holds:
// each mark the record does not hold yet on a path of its own, "modifyinfo.<name>", so that a
// save running meanwhile keeps the marks it wrote; stored marks are not written again, as
// MergeMarks keeps them. Stored marks that are present but no document (null, say) cannot be
// written below, and stored null marks that no sent mark replaces are dropped by the merge: the
// merged marks are written whole then, as the record would hold them after a save alone. The
// names must pass IsMarkName.
void SetMarks(common::Document& set, const common::Document& marks, const common::Document& record);

// Converts the fields of a save to their stored types in place (extracttype and multipackage
// integers, publishtime and bidopentime 64-bit integers, budget and bidamount floats) and gives
// the Modification history entry: the converted fields without s_winner.
common::Document ToStoredTypes(common::Document& update);

// Appends one entry to the record's Modification history (collection bidding_modify_record),
// creating the history on the record's first save. Reached a document, or why not.
[[nodiscard]] store::WriteResult AppendModifyHistory(std::string_view id, common::Document entry);
// The two halves of AppendModifyHistory: the entry completed with its time and path, and its
// write (the history's updatetime is the entry's), which may come later (the outbox).
common::Document ModifyHistoryEntry(common::Document entry);
[[nodiscard]] store::WriteResult WriteModifyHistory(std::string_view id,
                                                    const common::Document& entry);

// The checks of what an operator typed into a form, made before anything is written. Each gives
// the refusal the page shows, or nothing when the fields pass.
//
// A money field (budget, bidamount) holding text that is no number: "budget 应为数字". Empty text
// and numbers pass (they are stored as before).
std::optional<std::string> NumberProblem(const common::Document& fields);
// A `detail` holding markup that would run in a reader's browser (common::HasActiveContent).
inline constexpr std::string_view kDetailActive = "正文含有脚本或事件属性，请删除后再保存";
std::optional<std::string> DetailProblem(const common::Document& fields);

}  // namespace records
