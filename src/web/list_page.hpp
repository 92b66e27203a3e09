// Paging of table pages (the List-page request: "draw", "start", "length").
#pragma once

#include <cstdint>
#include <string_view>

#include "common/value.hpp"

namespace web {

class Action;

struct ListPage {
  std::int64_t start = 0;    // records to skip; never negative
  std::int64_t length = 10;  // records to return; within 1..kMaxPageLength
  std::int64_t draw = 0;     // echoed to the table as sent
};

// The largest page one request may ask for: a store's "no limit" (0) or a huge length must never
// turn a table page into a read of the whole collection.
inline constexpr std::int64_t kMaxPageLength = 1000;
// What a missing, zero or negative length means: the table's own default.
inline constexpr std::int64_t kDefaultPageLength = 10;

// Clamps a page as sent: a negative start reads from the first record, a length outside
// 1..kMaxPageLength becomes the default or the maximum.
ListPage ClampListPage(std::int64_t start, std::int64_t length, std::int64_t draw);

// Reads and clamps "start", "length" and "draw" of the request. Every list route pages with this.
ListPage ReadListPage(const Action& action);

// What a list shows when its store could not be read.
inline constexpr std::string_view kListUnavailable = "数据库暂时不可用，请稍后再试";

// The reply of a table page whose count or page could not be read: "rep" false with the message
// in "msg" and "error" (the table's own error field), "draw" echoed, an empty "data" and no
// counts, so that a failure never reads as an empty table of 0 records.
common::Value ListError(const ListPage& page);

}  // namespace web
