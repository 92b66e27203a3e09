// Applying spreadsheet rows to bidding records, one row at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace records {

// Where a row's record is: the first record collection when it holds the id, otherwise the
// second one, whether or not the record is there.
struct RecordPlace {
  std::string coll;
  common::Document record;  // as read, with its `_id`; empty when found in neither
  bool found = false;
};
RecordPlace LocateRecord(std::string_view id, bool log_miss);

// One modification row: the record updated, the nodes told, its cached pages purged and a
// change-log entry written. Gives the row's error entry when it failed.
std::optional<common::Document> ModifyData(const common::Document& row, const common::Value& user);

// One deletion row: the record deleted with its index entries, the project node told, its cached
// pages purged and a change-log entry written. Gives the row's error entry when it failed.
std::optional<common::Document> ModifyData1(const common::Document& row, const common::Value& user);

// The node settings a bulk save sends to are usable: checked once before any row, so that a
// request never stops half-way with rows applied and their change-log entries unwritten.
bool BulkNodesUsable(bool modification);

}  // namespace records
