/*
 * Answers a search in a log table with one page of entries as JSON. The trimmed search text
 * becomes a query that matches when at least one of several fields holds it, and one query then
 * drives both the read of the page and the count of the total. A failure of either read is logged
 * and answered as an error.
 */
#include "records/log_list.hpp"

#include <re2/re2.h>

#include "common/log.hpp"
#include "web/list_page.hpp"

namespace records {

using common::Document;
using common::List;
using common::Value;

Value ContainsText(std::initializer_list<std::string_view> fields, std::string_view text) {
  if (text.empty()) return Value();
  // Quoting turns "a.b" into "a\.b", so the dot matches only a dot.
  const std::string pattern = RE2::QuoteMeta(text);
  List any;
  for (const auto field : fields) {
    any.emplace_back(Document{{std::string(field), Value(Document{{"$regex", Value(pattern)}})}});
  }
  return Value(Document{{"$or", Value(std::move(any))}});
}

std::string SearchText(const web::Action& action) {
  const std::string text = action.GetString("search[value]");
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return {};
  // For " ab " first is 1 and the last non-blank is at 2, giving a length of 2 - 1 + 1 = 2.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

void ServeLogPage(web::Action& action, const store::MongodbSim& store, std::string_view coll,
                  const Value& query, std::string_view sort_field) {
  const web::ListPage page = web::ReadListPage(action);
  const Value sort(Document{{std::string(sort_field), Value(-1)}});
  auto found = store.Find(coll, query, sort, Value(), false, page.start, page.length);
  const auto counted = store.CountByErr(coll, query);
  // A log that could not be read is no empty log of 0 entries.
  if (found.failed() || counted.failed()) {
    common::LogLine(std::string(coll) +
                    " not listed: " + (found.failed() ? found.error : counted.error));
    return action.ServeJson(web::ListError(page));
  }
  const std::int64_t count = counted.count;
  action.ServeJson(Value(Document{
      {"data", Value(std::move(found.docs))},
      {"draw", Value::Int64(page.draw)},
      {"recordsFiltered", Value::Int64(count)},
      {"recordsTotal", Value::Int64(count)},
  }));
}

}  // namespace records
