/*
 * Builds a table reply from two store reads, first the count of all matches and then one page of
 * them, giving up at the first read that fails.
 */
#include "consoles/list_reply.hpp"

#include <string>

#include "common/log.hpp"

namespace consoles {

using common::Document;
using common::Value;

Value ListReply(const store::MongodbSim& store, std::string_view coll, const Value& query,
                const Value& fields, const web::ListPage& page) {
  const store::CountResult count = store.CountByErr(coll, query);
  if (count.failed()) {
    common::LogLine(std::string(coll) + " not counted: " + count.error);
    return web::ListError(page);
  }
  auto found = store.Find(coll, query, Value(), fields, false, page.start, page.length);
  if (found.failed()) {
    common::LogLine(std::string(coll) + " not listed: " + found.error);
    return web::ListError(page);
  }
  // Also reached when the count is above zero but the page starts past the end, such as start 40
  // with 30 matches.
  if (found.docs.empty()) {
    return Value(Document{{"msg", Value("未查询到数据")}, {"rep", Value(false)}});
  }
  // Both totals are the matches of the query, not the size of the collection.
  return Value(Document{{"data", Value(std::move(found.docs))},
                        {"draw", Value::Int64(page.draw)},
                        {"rep", Value(true)},
                        {"recordsFiltered", Value::Int64(count.count)},
                        {"recordsTotal", Value::Int64(count.count)}});
}

}  // namespace consoles
