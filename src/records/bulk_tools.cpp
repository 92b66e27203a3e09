#include "records/bulk_tools.hpp"

#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/convert.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "notify/udp_task.hpp"
#include "records/bulk.hpp"
#include "records/bulk_progress.hpp"
#include "records/bulk_rows.hpp"
#include "records/fields.hpp"

namespace records {

using common::Document;
using common::List;
using common::Value;

namespace {

constexpr const char* kBulkPage = "/service/vt/bulk_repair";
constexpr const char* kErrorColumn = "错误原因";
constexpr std::string_view kPreviewReadFailed = "读取失败，无法预览，请稍后再试";
constexpr std::string_view kPreviewAbsent = "两个表中都没有该信息";

const Value& Member(const Document& doc, std::string_view key) {
  const auto it = doc.find(key);
  return it == doc.end() ? common::NullValue() : it->second;
}

// The fields a deletion preview shows of the record that will go.
constexpr const char* kDeleteShown[] = {"title", "area", "buyer", "publishtime", "site"};

// What the preview tells of the record's place; false when the save would fail the row: a failed
// read is told as a failure of the row, never as a record that is not there.
bool ShowPlace(Document& out, const RecordPlace& place) {
  if (place.failed()) {
    out.insert_or_assign("ok", Value(false));
    out.insert_or_assign("reason", Value(kPreviewReadFailed));
    out.emplace("readFailed", Value(true));
    return false;
  }
  out.emplace("coll", Value(place.coll));
  out.emplace("found", Value(place.found()));
  if (!place.found()) {
    out.insert_or_assign("ok", Value(false));
    out.insert_or_assign("reason", Value(kPreviewAbsent));
  }
  return true;
}

// The names of the record's stored marks that the save's marks leave out: the save replaces the
// stored `modifyinfo` with the row's own marks, so these are lost. A mark whose value is null
// counts as absent on both sides.
List DroppedMarks(const Document& record, const ModifyChange& change) {
  List dropped;
  const Value& stored = Member(record, "modifyinfo");
  if (!stored.doc()) return dropped;
  const Value& kept = Member(change.set, "modifyinfo");
  for (const auto& [name, mark] : *stored.doc()) {
    if (mark.is_null()) continue;
    if (!kept.doc() || Member(*kept.doc(), name).is_null()) dropped.emplace_back(name);
  }
  return dropped;
}

Value PreviewModify(const Document& row) {
  const std::string id = RowId(row);
  Document out{{"_id", Value(id)}};
  std::string refusal = IdRefusal(id);
  ModifyChange change;
  if (refusal.empty()) {
    change = BuildModifyChange(row);
    refusal = change.refusal;
  }
  // The save refuses a body holding scripts before it reads the record: so does the preview.
  if (refusal.empty()) {
    if (auto problem = DetailProblem(row)) refusal = std::move(*problem);
  }
  out.emplace("ok", Value(refusal.empty()));
  out.emplace("reason", Value(refusal));
  if (!refusal.empty()) return Value(std::move(out));

  const RecordPlace place = LocateRecord(id, false);
  if (!ShowPlace(out, place)) return Value(std::move(out));
  List fields;
  for (const auto& [name, value] : change.set) {
    fields.emplace_back(Document{{"name", Value(name)},
                                 {"old", Member(place.record, name)},
                                 {"new", value},
                                 {"remove", Value(false)}});
  }
  for (const auto& [name, ignored] : change.unset) {
    fields.emplace_back(Document{{"name", Value(name)},
                                 {"old", Member(place.record, name)},
                                 {"new", Value()},
                                 {"remove", Value(true)}});
  }
  out.emplace("fields", Value(std::move(fields)));
  out.emplace("project", Value(notify::TouchesProject(change.marks)));
  // A record that is absent has no marks to drop, and its row fails anyway.
  if (place.found()) out.emplace("dropsMarks", Value(DroppedMarks(place.record, change)));
  return Value(std::move(out));
}

Value PreviewDelete(const Document& row) {
  const std::string id = RowId(row);
  Document out{{"_id", Value(id)}};
  const std::string refusal = IdRefusal(id);
  out.emplace("ok", Value(refusal.empty()));
  out.emplace("reason", Value(refusal));
  if (!refusal.empty()) return Value(std::move(out));
  const RecordPlace place = LocateRecord(id, false);
  if (!ShowPlace(out, place)) return Value(std::move(out));
  Document shown;
  for (const char* f : kDeleteShown) {
    if (place.record.contains(f)) shown.emplace(f, Member(place.record, f));
  }
  out.emplace("record", Value(std::move(shown)));
  return Value(std::move(out));
}

// The values a spreadsheet shows for a failed formula or lookup. The reader keeps them as their
// text, so a row carrying one would store "#N/A" as data: the preview names such fields.
constexpr std::string_view kSheetErrors[] = {"#NULL!",    "#DIV/0!", "#VALUE!",   "#REF!",
                                             "#NAME?",    "#NUM!",   "#N/A",      "#GETTING_DATA",
                                             "#SPILL!",   "#CALC!",  "#FIELD!",   "#BLOCKED!",
                                             "#CONNECT!", "#BUSY!",  "#UNKNOWN!", "#PYTHON!"};

List SheetErrorFields(const Document& row) {
  List names;
  for (const auto& [name, value] : row) {
    if (!value.is_text()) continue;
    const std::string_view text = value.str();
    if (std::find(std::begin(kSheetErrors), std::end(kSheetErrors), text) !=
        std::end(kSheetErrors)) {
      names.emplace_back(name);
    }
  }
  return names;
}

// A temporary file removed when it goes out of scope.
class TempFile {
 public:
  TempFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bo_failed_XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd >= 0) {
      ::close(fd);
      path_ = pattern;
    }
  }
  ~TempFile() {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct WorkbookCloser {
  void operator()(lxw_workbook* wb) const { workbook_close(wb); }
};

}  // namespace

Value PreviewRows(const std::string& kind, const std::string& data) {
  const bool modify = kind != "delete";
  Document reply{{"rep", Value(true)}, {"kind", Value(modify ? "modify" : "delete")}};
  // The same check the save makes first: when it refuses, no row would be applied.
  if (!BulkNodesUsable(modify)) reply.emplace("refused", Value("节点配置不可用，保存将被拒绝"));
  List rows;
  for (const Document& row : DecodeRows(data)) {
    Value shown = modify ? PreviewModify(row) : PreviewDelete(row);
    // Only rows that hold an error value carry the mark, so the reply stays small.
    if (List errors = SheetErrorFields(row); !errors.empty() && shown.doc()) {
      shown.doc()->insert_or_assign("sheetErrors", Value(std::move(errors)));
    }
    rows.push_back(std::move(shown));
  }
  reply.emplace("rows", Value(std::move(rows)));
  return Value(std::move(reply));
}

std::string FailedRowsWorkbook(const List& rows, const List& columns) {
  // Columns: as the page gives them, then every other key in the rows' order, the error last.
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen{kErrorColumn, "err"};
  for (const Value& c : columns) {
    if (c.is_text() && seen.insert(std::string(c.str())).second) names.emplace_back(c.str());
  }
  for (const Value& r : rows) {
    if (!r.doc()) continue;
    for (const auto& [k, v] : *r.doc()) {
      if (seen.insert(k).second) names.push_back(k);
    }
  }
  if (names.size() + 1 > LXW_COL_MAX || rows.size() + 1 > LXW_ROW_MAX) return {};

  TempFile file;
  if (file.path().empty()) return {};
  {
    std::unique_ptr<lxw_workbook, WorkbookCloser> wb(workbook_new(file.path().c_str()));
    if (!wb) return {};
    lxw_worksheet* ws = workbook_add_worksheet(wb.get(), nullptr);
    if (!ws) return {};
    for (std::size_t c = 0; c < names.size(); ++c) {
      worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), names[c].c_str(), nullptr);
    }
    const auto err_col = static_cast<lxw_col_t>(names.size());
    worksheet_write_string(ws, 0, err_col, kErrorColumn, nullptr);
    lxw_row_t r = 1;
    for (const Value& row : rows) {
      if (!row.doc()) continue;
      for (std::size_t c = 0; c < names.size(); ++c) {
        const Value& v = row[names[c]];
        const auto col = static_cast<lxw_col_t>(c);
        if (v.is_null()) continue;
        if (v.is_text()) {
          worksheet_write_string(ws, r, col, std::string(v.str()).c_str(), nullptr);
        } else if (v.is_signed() || v.is_unsigned() || v.is_float()) {
          worksheet_write_number(ws, r, col, common::Float64All(v), nullptr);
        } else if (v.doc() || v.list()) {
          worksheet_write_string(ws, r, col, common::ToJson(v, common::JsonStyle::Compact).c_str(),
                                 nullptr);
        } else {
          worksheet_write_string(ws, r, col, common::FormatV(v).c_str(), nullptr);
        }
      }
      std::string err = common::ObjToString(row["err"]);
      if (err.empty()) err = common::ObjToString(row[kErrorColumn]);
      worksheet_write_string(ws, r, err_col, err.c_str(), nullptr);
      ++r;
    }
    if (workbook_close(wb.release()) != LXW_NO_ERROR) return {};
  }
  std::ifstream in(file.path(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BulkTools::Import() {
  if (!IsPost()) return;
  VtRows read = UploadedRows(GetFiles("xlsx"));
  if (!read.error.empty()) {
    return ServeJson(Value(Document{{"rep", Value(false)}, {"msg", Value(read.error)}}));
  }
  // The rows' keys come back sorted: the page keeps the sheet's order for the failed rows.
  List columns;
  for (std::string& name : read.columns) columns.emplace_back(std::move(name));
  ServeJson(Value(Document{{"rep", Value(true)},
                           {"data", Value(std::move(read.rows))},
                           {"columns", Value(std::move(columns))}}));
}

void BulkTools::Preview() {
  if (!IsPost()) return;
  const Document form = GetPostForm();
  ServeJson(PreviewRows(common::ObjToString(Member(form, "kind")),
                        common::ObjToString(Member(form, "data"))));
}

void BulkTools::Progress() {
  SetHeader(web::http::field::cache_control, "no-store");
  // Without a run id: the operator's run started last.
  ServeJson(ProgressReply(
      BulkBoard().Get(ProgressKey(SessionUser()), ProgressRunId(GetString("runid")))));
}

void BulkTools::FailedSheet() {
  if (!IsPost()) return;
  const Document form = GetPostForm();
  const auto rows = common::ParseJson(common::ObjToString(Member(form, "data")));
  const auto columns = common::ParseJson(common::ObjToString(Member(form, "columns")));
  if (!rows || !rows->list()) return ServeJson(Value(Document{{"rep", Value(false)}}));
  const std::string book =
      FailedRowsWorkbook(*rows->list(), columns && columns->list() ? *columns->list() : List{});
  if (book.empty()) return ServeJson(Value(Document{{"rep", Value(false)}}));
  SetHeader(web::http::field::content_type,
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  SetHeader(web::http::field::content_disposition, "attachment; filename=\"failed_rows.xlsx\"");
  Write(book);
}

void RegisterBulkTools(web::App& app) {
  app.AddAction<BulkTools>(
      "RepairRule",
      {
          {"/service/vt/bulk/import", WEB_HANDLER(BulkTools::Import), kBulkPage},
          {"/service/vt/bulk/preview", WEB_HANDLER(BulkTools::Preview), kBulkPage},
          {"/service/vt/bulk/progress", WEB_HANDLER(BulkTools::Progress), kBulkPage},
          {"/service/vt/bulk/failedRows", WEB_HANDLER(BulkTools::FailedSheet), kBulkPage},
      });
}

}  // namespace records
