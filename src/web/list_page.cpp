/*
 * Turns the paging numbers of a request into a bounded ListPage, and builds the failure reply that
 * echoes its draw.
 */
#include "web/list_page.hpp"

#include <algorithm>

#include "web/action.hpp"

namespace web {

ListPage ClampListPage(std::int64_t start, std::int64_t length, std::int64_t draw) {
  ListPage page;
  page.start = std::max<std::int64_t>(start, 0);
  // Lengths 0 and -1 become 10, 25 stays 25, and 5000 becomes 1000.
  page.length = length <= 0 ? kDefaultPageLength : std::min(length, kMaxPageLength);
  page.draw = draw;
  return page;
}

common::Value ListError(const ListPage& page) {
  using common::Value;
  // The same text goes under two keys, and "data" stays an empty list rather than being absent.
  return Value(common::Document{{"data", Value(common::List{})},
                                {"draw", Value::Int64(page.draw)},
                                {"error", Value(kListUnavailable)},
                                {"msg", Value(kListUnavailable)},
                                {"rep", Value(false)}});
}

ListPage ReadListPage(const Action& action) {
  return ClampListPage(action.GetInt("start"), action.GetInt("length"), action.GetInt("draw"));
}

}  // namespace web
