// The search indexes that hold bidding records. A deleted record must leave every one of them,
// whether one record or a spreadsheet of them is deleted: both deletions use this one list
// (outbox::IndexDeletions: EsIndex in the first cluster, each of these in the second; an entry
// or an index that is not there is no failure, an unreachable cluster is).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace records {

// The configured index (EsIndex), then "bidding_temp", "bidding_year" and "bidding_free".
std::vector<std::string> RecordIndexes();

}  // namespace records
