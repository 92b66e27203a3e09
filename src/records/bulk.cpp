// Spreadsheet bulk modify and delete, and the publishing import.
#include "records/bulk.hpp"

#include <chrono>
#include <thread>

#include <re2/re2.h>

#include "common/convert.hpp"
#include "common/log.hpp"
#include "notify/udp_task.hpp"
#include "records/bulk_progress.hpp"
#include "records/bulk_rows.hpp"
#include "records/change_log.hpp"
#include "records/redis_repair.hpp"
#include "records/repair_rule.hpp"
#include "records/xlsx_reader.hpp"
#include "store/elastic_config.hpp"
#include "store/mongo_args.hpp"
#include "store/mongo_handles.hpp"
#include "web/list_page.hpp"

namespace records {

using common::Document;
using common::List;
using common::Value;

namespace {

Document ErrorEntry(std::string_view id, std::string_view err) {
  return Document{{"_id", Value(id)}, {"err", Value(err)}};
}

Value IdQuery(std::string_view id) {
  return Value(Document{{"_id", Value(store::StringTOBsonId(id))}});
}

std::string UserName(const Value& user) {
  return common::ObjToString(user["name"]);
}

// The change log the bulk page lists, whatever vt_info_back names.
constexpr const char* kModifyLog = "vt_modify_log";

}  // namespace

RecordPlace LocateRecord(std::string_view id, bool log_miss) {
  RecordPlace place;
  Value found = store::VTMgo.FindById(store::VtCollNameOne, id, Value()).doc;
  if (found.doc() && !found.doc()->empty()) {
    place.coll = store::VtCollNameOne;
    place.record = *found.doc();
    place.found = true;
    return place;
  }
  if (log_miss) common::Debug("ModifyData--------", std::string(id));
  place.coll = store::VtCollNameTwo;
  found = store::VTMgo.FindById(store::VtCollNameTwo, id, Value()).doc;
  if (found.doc() && !found.doc()->empty()) {
    place.record = *found.doc();
    place.found = true;
  }
  return place;
}

bool BulkNodesUsable(bool modification) {
  if (!notify::NodeAddr(notify::kProjectNode)) return false;
  return !modification || notify::NodeAddr(notify::kIndexNode).has_value();
}

std::optional<Document> ModifyData(const Document& row, const Value& user) {
  const std::string id = RowId(row);
  // Refused rows touch nothing: an id that is no record id would purge every record's pages.
  if (!IdRefusal(id).empty()) return ErrorEntry(id, kModifyFailed);
  ModifyChange change = BuildModifyChange(row);
  if (!change.refusal.empty()) return ErrorEntry(id, kModifyFailed);

  RecordPlace place = LocateRecord(id, true);
  place.record.erase("_id");

  Document update{{"$set", Value(change.set)}};
  if (!change.unset.empty()) update.emplace("$unset", Value(change.unset));
  if (!store::VTMgo.Update(place.coll, IdQuery(id), Value(std::move(update)), false, false).ok) {
    return ErrorEntry(id, kModifyFailed);
  }

  const std::string index_notice = notify::IndexNotice(id, place.coll);
  common::Debug("udp------------", index_notice);
  // A notice that did not leave is the change runner's to retry.
  (void)notify::SendToNode(notify::kIndexNode, index_notice);
  if (notify::TouchesProject(change.marks)) {
    const std::string project_notice = notify::UpdateInfoNotice(id, std::nullopt);
    common::Debug("udp---2---------", project_notice);
    // A notice that did not leave is the change runner's to retry.
    (void)notify::SendToNode(notify::kProjectNode, project_notice);
  }
  (void)PurgeCachedPages(id);  // not retried yet when it fails

  change.set.erase("modifyinfo");
  WriteChangeLog({.user = UserName(user),
                  .type = kModified,
                  .reason = "批量修改",
                  .id = id,
                  .oldinfo = Value(std::move(place.record)),
                  .newinfo = Value(std::move(change.set)),
                  .modifyinfo = Value(std::move(change.marks))});
  return std::nullopt;
}

std::optional<Document> ModifyData1(const Document& row, const Value& user) {
  const std::string id = RowId(row);
  if (!IdRefusal(id).empty()) return ErrorEntry(id, kDeleteFailed);
  RecordPlace place = LocateRecord(id, false);
  if (!store::VTMgo.Del(place.coll, IdQuery(id)).ok) return ErrorEntry(id, kDeleteFailed);

  // The index and cache steps log their failures; none is retried yet.
  (void)store::VtEs.DelById(store::EsIndex, id);
  (void)store::VtEs1.DelById(store::EsIndex, id);
  (void)store::VtEs1.DelById("bidding_temp", id);
  const std::string notice = notify::DeleteInfoNotice(id);
  common::Debug{notice};
  // A notice that did not leave is the change runner's to retry.
  (void)notify::SendToNode(notify::kProjectNode, notice);
  (void)PurgeCachedPages(id);

  WriteChangeLog({.user = UserName(user),
                  .type = kModified,  // the listing shows bulk deletions with the modifications
                  .reason = "批量删除",
                  .id = id,
                  .oldinfo = Value(std::move(place.record)),
                  .newinfo = std::nullopt,
                  .modifyinfo = Value("删除数据")});
  return std::nullopt;
}

namespace {

using RowFn = std::optional<Document> (*)(const Document&, const Value&);

// Applies the rows of `data` one after another, paced, and answers with the failed ones.
void ApplyRows(RepairRule& action, RowFn apply, bool modification) {
  if (!action.IsPost()) return;
  const std::vector<Document> rows = DecodeRows(common::ObjToString(action.GetPostForm()["data"]));
  if (!BulkNodesUsable(modification)) {
    common::LogLine("bulk save refused: node settings unusable, nothing written");
    return action.ServeJson(
        Value(Document{{"rep", Value(false)}, {"msg", Value("节点配置不可用，未写入任何数据")}}));
  }
  const Value user = action.SessionUser().value_or(Value(Document{}));
  ProgressScope progress(ProgressKey(action.SessionUser()), modification ? "modify" : "delete",
                         static_cast<std::int64_t>(rows.size()));
  List errors;
  for (const Document& row : rows) {
    auto err = apply(row, user);
    progress.Step(err.has_value());
    if (err) errors.emplace_back(std::move(*err));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (errors.empty()) return action.ServeJson(Value(Document{{"rep", Value(true)}}));
  action.ServeJson(Value(Document{{"rep", Value(false)}, {"data", Value(std::move(errors))}}));
}

void Import(RepairRule& action) {
  if (!action.IsPost()) return;
  const auto files = action.GetFiles("xlsx");
  if (files.empty()) {
    return action.ServeJson(
        Value(Document{{"rep", Value(false)}, {"msg", Value("没有上传 xlsx 文件")}}));
  }
  // A large upload waits in a temporary file: the reader takes it from there piece by piece.
  const web::UploadedFile& file = files.front();
  VtRows rows =
      file.in_memory() ? ParsVtData(file.Read()) : ParsVtData(XlsxFile{file.spill_path().string()});
  if (!rows.error.empty()) {
    return action.ServeJson(Value(Document{{"rep", Value(false)}, {"msg", Value(rows.error)}}));
  }
  action.ServeJson(Value(Document{{"rep", Value(true)}, {"data", Value(std::move(rows.rows))}}));
}

}  // namespace

void RepairRule::RepairBulk() {
  Render("repair/vt_bulk.html");
}
void RepairRule::RepairImport() {
  Import(*this);
}
void RepairRule::RepairImport1() {
  Import(*this);
}
void RepairRule::RepairBulkAddImp() {
  Import(*this);
}
void RepairRule::RepairModify() {
  ApplyRows(*this, ModifyData, true);
}
void RepairRule::RepairDel() {
  ApplyRows(*this, ModifyData1, false);
}

void RepairRule::RepairRecord() {
  if (!IsPost()) {
    Render("repair/vt_bulk.html");
    return;
  }
  const web::ListPage page = web::ReadListPage(*this);
  std::string search = GetString("search[value]");
  const auto first = search.find_first_not_of(" \t\r\n");
  search = first == std::string::npos
               ? std::string()
               : search.substr(first, search.find_last_not_of(" \t\r\n") - first + 1);
  Document query;
  if (!search.empty()) {
    // The operator searches for a name, not a pattern.
    query.emplace(
        "$or",
        Value(List{Value(Document{
            {"s_modifyuser", Value(Document{{"$regex", Value(RE2::QuoteMeta(search))}})}})}));
  }
  const Value q(std::move(query));
  const Value sort(Document{{"i_modifytime", Value(-1)}});
  Document fields;
  for (const char* f :
       {"s_backupid", "s_modifyuser", "i_modifytime", "modifyinfo", "s_modifyreason", "_id"}) {
    fields.emplace(f, Value(1));
  }
  auto found = store::Mgo.Find(kModifyLog, q, sort, Value(std::move(fields)), false, page.start,
                               page.length);
  const auto count = store::Mgo.CountByErr(kModifyLog, q);
  const std::int64_t total = count.ok() ? count.count : 0;
  ServeJson(Value(Document{{"draw", Value::Int64(page.draw)},
                           {"data", Value(std::move(found.docs))},
                           {"recordsFiltered", Value::Int64(total)},
                           {"recordsTotal", Value::Int64(total)}}));
}

void RepairRule::RepairBulkAdd() {}

}  // namespace records
