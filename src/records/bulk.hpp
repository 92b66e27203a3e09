// Applying spreadsheet rows to bidding records, one row at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "records/xlsx_reader.hpp"
#include "store/result.hpp"
#include "web/form.hpp"

namespace records {

// Where a row's record is: the first record collection when it holds the id, otherwise the
// second one. A failed read of the first collection stops the search there: it is no sign that
// the record is elsewhere.
struct RecordPlace {
  store::ReadState state = store::ReadState::kFailed;  // found, absent from both, or failed
  std::string error;                                   // why the read failed; empty otherwise
  std::string coll;         // where it was found; the second collection when absent; "" when failed
  common::Document record;  // as read, with its `_id`; empty unless found
  bool found() const { return state == store::ReadState::kFound; }
  bool failed() const { return state == store::ReadState::kFailed; }
};
RecordPlace LocateRecord(std::string_view id, bool log_miss);

// The outcome of one row: its error entry when it failed ({_id, err} with the reason of a stopped
// change in `msg`), and the side effects left undone when it was applied.
struct RowOutcome {
  std::optional<common::Document> error;
  std::vector<std::string> pending;
};

// One modification row, through the change runner: the record read (it must exist), the change-log
// entry written, the record updated, the nodes told and its cached pages purged. Its change-log
// entry carries `batchid`, the bulk run's id.
RowOutcome ModifyData(const common::Document& row, const common::Value& user,
                      std::string_view batchid);

// One deletion row, through the change runner: the record read (it must exist), the change-log
// entry with the record written, the record deleted, its entries removed from every search index
// (RecordIndexes), the project node told and its cached pages purged.
RowOutcome ModifyData1(const common::Document& row, const common::Value& user,
                       std::string_view batchid);

// The rows of the workbook uploaded in the form field `xlsx` (the first file of `files`), as the
// import routes read them; `error` says why there are none.
VtRows UploadedRows(const std::vector<web::UploadedFile>& files);

// The node settings a bulk save sends to are usable (notify::NodeUnusable): the preview tells
// when the save will be refused. The save checks them itself, once before any row.
bool BulkNodesUsable(bool modification);

}  // namespace records
