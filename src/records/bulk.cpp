// Spreadsheet bulk modify and delete, and the publishing import.
#include "records/bulk.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <re2/re2.h>

#include "common/convert.hpp"
#include "common/log.hpp"
#include "notify/udp_task.hpp"
#include "records/bulk_progress.hpp"
#include "records/bulk_rows.hpp"
#include "records/change_log.hpp"
#include "records/change_runner.hpp"
#include "records/fields.hpp"
#include "records/outbox.hpp"
#include "records/record_indexes.hpp"
#include "records/redis_repair.hpp"
#include "records/repair_rule.hpp"
#include "records/xlsx_reader.hpp"
#include "store/mongo_args.hpp"
#include "store/mongo_handles.hpp"
#include "web/list_page.hpp"

namespace records {

using common::Document;
using common::List;
using common::Value;

namespace {

// A row's error entry: today's text in `err`, the reason of a stopped change in `msg`.
Document ErrorEntry(std::string_view id, std::string_view err, std::string_view msg = {}) {
  Document entry{{"_id", Value(id)}, {"err", Value(err)}};
  if (!msg.empty()) entry.emplace("msg", Value(msg));
  return entry;
}

// The error entry of a row whose run stopped, with the runner's reason.
RowOutcome Stopped(std::string_view id, std::string_view err, const ChangeRunner& run) {
  return {ErrorEntry(id, err, run.msg()), {}};
}

Value IdQuery(std::string_view id) {
  return Value(Document{{"_id", Value(store::StringTOBsonId(id))}});
}

std::string UserName(const Value& user) {
  return common::ObjToString(user["name"]);
}

// The change log the bulk page lists, whatever vt_info_back names.
constexpr const char* kModifyLog = "vt_modify_log";

void Tell(ChangeRunner& run, std::string_view id, std::string_view node,
          const std::string& notice) {
  run.Effect(outbox::NodeNotice(id, node, notice));
}

}  // namespace

RecordPlace LocateRecord(std::string_view id, bool log_miss) {
  RecordPlace place;
  for (const std::string* coll : {&store::VtCollNameOne, &store::VtCollNameTwo}) {
    const auto found = store::VTMgo.FindById(*coll, id, Value());
    place.state = found.state;
    place.error = found.error;
    if (found.failed()) {
      place.coll.clear();
      return place;
    }
    place.coll = *coll;
    if (found.found()) {
      if (found.doc.doc()) place.record = *found.doc.doc();
      return place;
    }
    if (log_miss && coll == &store::VtCollNameOne) {
      common::Debug("ModifyData--------", std::string(id));
    }
  }
  return place;
}

VtRows UploadedRows(const std::vector<web::UploadedFile>& files) {
  if (files.empty()) return {.rows = {}, .columns = {}, .error = "没有上传 xlsx 文件"};
  // A large upload waits in a temporary file: the reader takes it from there piece by piece.
  const web::UploadedFile& file = files.front();
  return file.in_memory() ? ParsVtData(file.Read())
                          : ParsVtData(XlsxFile{file.spill_path().string()});
}

bool BulkNodesUsable(bool modification) {
  if (!notify::NodeUnusable(notify::kProjectNode).empty()) return false;
  return !modification || notify::NodeUnusable(notify::kIndexNode).empty();
}

RowOutcome ModifyData(const Document& row, const Value& user, std::string_view batchid) {
  const std::string id = RowId(row);
  // Refused rows touch nothing: an id that is no record id would purge every record's pages.
  if (!IdRefusal(id).empty()) return {ErrorEntry(id, kModifyFailed), {}};
  ModifyChange change = BuildModifyChange(row);
  if (!change.refusal.empty()) return {ErrorEntry(id, kModifyFailed), {}};
  if (auto problem = DetailProblem(row)) return {ErrorEntry(id, kModifyFailed, *problem), {}};

  ChangeRunner run("批量修改 " + id);
  RecordPlace place = LocateRecord(id, true);
  if (!run.ReadOutcome(place.state, place.error)) return Stopped(id, kModifyFailed, run);
  // A record in neither collection: an update would match nothing, and notices and purges
  // would be sent for a change that did not happen.
  if (!place.found()) {
    run.Stop(kRecordAbsent);
    return Stopped(id, kModifyFailed, run);
  }
  place.record.erase("_id");

  Document update{{"$set", Value(change.set)}};
  if (!change.unset.empty()) update.emplace("$unset", Value(change.unset));
  Document newinfo = change.set;
  newinfo.erase("modifyinfo");
  if (!run.Log({.user = UserName(user),
                .type = kModified,
                .reason = "批量修改",
                .id = id,
                .oldinfo = Value(std::move(place.record)),
                .newinfo = Value(std::move(newinfo)),
                .modifyinfo = Value(change.marks),
                .coll = place.coll,
                .batchid = std::string(batchid)}) ||
      !run.Wrote(
          store::VTMgo.Update(place.coll, IdQuery(id), Value(std::move(update)), false, false))) {
    return Stopped(id, kModifyFailed, run);
  }

  const std::string index_notice = notify::IndexNotice(id, place.coll);
  common::Debug("udp------------", index_notice);
  Tell(run, id, notify::kIndexNode, index_notice);
  if (notify::TouchesProject(change.marks)) {
    const std::string project_notice = notify::UpdateInfoNotice(id, std::nullopt);
    common::Debug("udp---2---------", project_notice);
    Tell(run, id, notify::kProjectNode, project_notice);
  }
  run.Effect(outbox::CachePurge(id));
  return {std::nullopt, run.pending()};
}

RowOutcome ModifyData1(const Document& row, const Value& user, std::string_view batchid) {
  const std::string id = RowId(row);
  if (!IdRefusal(id).empty()) return {ErrorEntry(id, kDeleteFailed), {}};

  ChangeRunner run("批量删除 " + id);
  RecordPlace place = LocateRecord(id, false);
  if (!run.ReadOutcome(place.state, place.error)) return Stopped(id, kDeleteFailed, run);
  // The log entry is the only copy of a deleted record: without the record there is nothing to
  // keep, and nothing to remove from the indexes or to tell the project node.
  if (!place.found()) {
    run.Stop(kRecordAbsent);
    return Stopped(id, kDeleteFailed, run);
  }
  if (!run.Log({.user = UserName(user),
                .type = kModified,  // the listing shows bulk deletions with the modifications
                .reason = "批量删除",
                .id = id,
                .oldinfo = Value(std::move(place.record)),
                .newinfo = std::nullopt,
                .modifyinfo = Value("删除数据"),
                .coll = place.coll,
                .batchid = std::string(batchid)}) ||
      !run.Wrote(store::VTMgo.Del(place.coll, IdQuery(id)))) {
    return Stopped(id, kDeleteFailed, run);
  }

  for (outbox::Step& step : outbox::IndexDeletions(id)) run.Effect(std::move(step));
  const std::string notice = notify::DeleteInfoNotice(id);
  common::Debug{notice};
  Tell(run, id, notify::kProjectNode, notice);
  run.Effect(outbox::CachePurge(id));
  return {std::nullopt, run.pending()};
}

namespace {

using RowFn = RowOutcome (*)(const Document&, const Value&, std::string_view);

// Applies the rows of `data` one after another, paced, and answers with the failed ones. The
// reply's "pending" names the side effects some applied row left undone (each once; the log
// names the rows).
void ApplyRows(RepairRule& action, RowFn apply, bool modification) {
  if (!action.IsPost()) return;
  const std::vector<Document> rows = DecodeRows(common::ObjToString(action.GetPostForm()["data"]));
  // Checked once before any row, so that a request never stops half-way with some rows applied.
  ChangeRunner check(modification ? "批量修改" : "批量删除");
  if (!check.NeedNode(notify::kProjectNode) ||
      (modification && !check.NeedNode(notify::kIndexNode))) {
    return action.ServeJson(check.Reply());
  }
  const Value user = action.SessionUser().value_or(Value(Document{}));
  // One id for the run, shared by the change-log entries of its rows.
  const std::string batchid = common::ObjectId::Generate().Hex();
  // The page names the run, so that it can ask for this run's progress while it waits.
  std::string run = ProgressRunId(action.GetString("runid"));
  if (run.empty()) run = batchid;
  ProgressScope progress(ProgressKey(action.SessionUser()), std::move(run),
                         modification ? "modify" : "delete",
                         static_cast<std::int64_t>(rows.size()));
  List errors;
  List pending;
  for (const Document& row : rows) {
    RowOutcome outcome = apply(row, user, batchid);
    progress.Step(outcome.error.has_value());
    if (outcome.error) errors.emplace_back(std::move(*outcome.error));
    for (const std::string& name : outcome.pending) {
      if (std::find(pending.begin(), pending.end(), Value(name)) == pending.end()) {
        pending.emplace_back(name);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Document reply{{"rep", Value(errors.empty())}};
  if (!errors.empty()) reply.emplace("data", Value(std::move(errors)));
  if (!pending.empty()) reply.emplace("pending", Value(std::move(pending)));
  action.ServeJson(Value(std::move(reply)));
}

void Import(RepairRule& action) {
  if (!action.IsPost()) return;
  VtRows rows = UploadedRows(action.GetFiles("xlsx"));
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
  // A log that could not be read is no empty log of 0 entries.
  if (found.failed() || count.failed()) {
    common::LogLine(std::string(kModifyLog) +
                    " not listed: " + (found.failed() ? found.error : count.error));
    return ServeJson(web::ListError(page));
  }
  const std::int64_t total = count.count;
  ServeJson(Value(Document{{"draw", Value::Int64(page.draw)},
                           {"data", Value(std::move(found.docs))},
                           {"recordsFiltered", Value::Int64(total)},
                           {"recordsTotal", Value::Int64(total)}}));
}

void RepairRule::RepairBulkAdd() {}

}  // namespace records
