// Crawler warnings: writing a resolution onto a warning, the change log of the bidding records
// they change, and the parts of the list request that are read with care.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/value.hpp"
#include "store/result.hpp"

namespace crawler {

// The crawler store's collection of warnings.
inline constexpr std::string_view kWarningColl = "spider_warn_err";
// The collection of bidding records that warnings update and publish into.
inline constexpr std::string_view kBiddingColl = "bidding";

// The sort column of the list when none usable is asked for.
inline constexpr std::string_view kDefaultSortColumn = "comeintime";

// The column key as a sort field when it is a plain field name (letters, digits and "_",
// dotted paths allowed between such names), else kDefaultSortColumn: a key such as "$natural"
// or "a..b" never reaches the store as a sort order.
std::string SortColumn(std::string_view key);

// The filter of the list: open warnings; repeat -1 for both kinds, 1 for duplicates, else
// non-duplicates; the day from starttime when it is positive; search on site or code.
common::Document ListFilter(std::int64_t repeat, std::int64_t starttime, const std::string& search);

// The fields that mark a warning resolved: ok true, state, reason, updatetime now, and update only
// when it is not empty.
common::Document WarningResolution(std::int64_t state, std::string_view reason,
                                   const common::Document& update);

// Marks warning id resolved (WarningResolution). A fault inside is contained and told as a failed
// write.
store::WriteResult TagToSpiderWarnErr(std::int64_t state, std::string_view id,
                                      std::string_view reason, const common::Document& update);

}  // namespace crawler
