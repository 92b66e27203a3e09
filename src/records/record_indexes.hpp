// The search indexes that hold bidding records. A deleted record must leave every one of them,
// whether one record or a spreadsheet of them is deleted: both deletions use this one list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace records {

// The configured index (EsIndex), then "bidding_temp", "bidding_year" and "bidding_free".
std::vector<std::string> RecordIndexes();

// Deletes the record's entries: from EsIndex in the first cluster and from every index of
// RecordIndexes in the second. An entry that was not there is no failure; a missing index or an
// unreachable cluster is. Tries them all and gives "" when each went, else the failures
// ("<cluster>/<index>: <error>", separated by "; ").
std::string DeleteIndexEntries(std::string_view id);

}  // namespace records
