// The list of open crawler warnings, the page of one warning and marking many at once.
#include <re2/re2.h>

#include "common/convert.hpp"
#include "common/dates.hpp"
#include "common/log.hpp"
#include "crawler/lua.hpp"
#include "crawler/warnings.hpp"
#include "store/mongo_handles.hpp"
#include "web/list_page.hpp"

namespace crawler {

using common::Document;
using common::List;
using common::Value;

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Bulk marking comes from one table page; a longer list is refused rather than cut short.
constexpr std::size_t kMaxBulkIds = 1000;

// Strips spaces only; tabs and line breaks stay. " ab " gives first 1, last 2 and a length of 2 -
// 1 + 1 = 2. Text made of nothing but spaces comes back empty, and ListFilter then adds no search
// condition.
std::string Trim(std::string_view s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(' ');
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

Document ListFilter(std::int64_t repeat, std::int64_t starttime, const std::string& search) {
  Document filter{{"ok", Value(false)}};
  if (repeat != -1) filter.emplace("repeat", Value(repeat == 1));
  if (starttime > 0) {
    // The window is half open, so neighbouring days share no second: a starttime of 1700000000
    // covers 1700000000 up to and including 1700086399.
    Document window{{"$gte", Value::Int64(starttime)}};
    // A day that ends past the 64-bit range holds every later time.
    std::int64_t end = 0;
    if (!__builtin_add_overflow(starttime, kSecondsPerDay, &end)) {
      window.emplace("$lt", Value::Int64(end));
    }
    filter.emplace("comeintime", Value(std::move(window)));
  }
  // The store requires the top-level conditions together, so the $or narrows the open warnings of
  // the chosen kind and day rather than widening the list.
  if (!search.empty()) {
    // The operator's text is a pattern by design, and only ever a value of $regex.
    filter.emplace("$or",
                   Value(List{Value(Document{{"site", Value(Document{{"$regex", search}})}}),
                              Value(Document{{"code", Value(Document{{"$regex", search}})}})}));
  }
  return filter;
}

namespace {

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
// The count is thus the commas plus one, which is what SpiderUpdate measures against kMaxBulkIds.
std::vector<std::string> SplitIds(const std::string& ids) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const auto comma = ids.find(',', start);
    pieces.push_back(
        ids.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return pieces;
}

}  // namespace

std::string SortColumn(std::string_view key) {
  // Compiled once, on the first call, and shared by later requests. FullMatch has to cover the
  // entire key, so "data.title" passes while an empty key or one with a space falls back to the
  // default.
  static const RE2 plain(R"([A-Za-z0-9_]+(\.[A-Za-z0-9_]+)*)");
  if (RE2::FullMatch(key, plain)) return std::string(key);
  return std::string(kDefaultSortColumn);
}

Document WarningResolution(std::int64_t state, std::string_view reason, const Document& update) {
  // With ok true the warning drops off the list, since ListFilter asks for ok false.
  Document set{{"ok", Value(true)},
               {"state", Value::Int(state)},
               {"reason", Value(reason)},
               {"updatetime", Value::Int64(common::NowUnix())}};
  // Leaving the key out, rather than writing an empty document, keeps the $set from overwriting an
  // update stored earlier.
  if (!update.empty()) set.emplace("update", Value(update));
  return set;
}

store::WriteResult TagToSpiderWarnErr(std::int64_t state, std::string_view id,
                                      std::string_view reason, const Document& update) {
  // Starts out as a failure: if something inside Catch throws before the assignment, the caller
  // still gets a failed result. The change is built inside the lambda so that a fault there is
  // contained as well.
  store::WriteResult written = store::WriteResult::Failed("the resolution was not written");
  common::Catch([&] {
    // $set touches the resolution's fields alone; the announcement and the warning's other fields
    // stay as stored.
    const Value change(Document{{"$set", Value(WarningResolution(state, reason, update))}});
    written = store::MgoS.UpdateById(kWarningColl, Value(id), change);
  });
  return written;
}

void Lua::SpiderWarn() {
  if (!IsPost()) {
    Render("lua/spiderwarn.html");
    return;
  }
  const web::ListPage page = web::ReadListPage(*this);
  // The request names its sort column by position: order[0][column] = 2 makes the next line read
  // columns[2][data] for the field name. Both come from the client, hence SortColumn.
  const std::string column_index = GetString("order[0][column]");
  const std::string column = SortColumn(GetString("columns[" + column_index + "][data]"));
  // Descending unless "asc" is asked for, so with the default column the latest warnings come
  // first.
  const int dir = GetString("order[0][dir]") == "asc" ? 1 : -1;
  const Value filter(
      ListFilter(GetInt("repeat"), GetInt("starttime"), Trim(GetString("search[value]"))));
  const Value sort(Document{{column, Value(dir)}});

  const store::CountResult count = store::MgoS.CountByErr(kWarningColl, filter);
  // After a failed count no second query is sent. The projection leaves out data, the announcement
  // itself, which SpiderEdit reads for one warning at a time.
  store::ListResult warnings =
      count.failed()
          ? store::ListResult{}
          : store::MgoS.Find(kWarningColl, filter, sort, Value(Document{{"data", Value(0)}}), false,
                             page.start, page.length);
  common::Debug(filter, sort, Value::Int64(count.count));
  if (count.failed() || warnings.failed()) {
    common::LogLine("crawler warnings not listed: " + count.error + warnings.error);
    ServeJson(web::ListError(page));
    return;
  }
  // Both totals are the filtered count; the size of the whole collection is not reported.
  ServeJson(Value(Document{{"data", Value(std::move(warnings.docs))},
                           {"draw", Value::Int64(page.draw)},
                           {"recordsFiltered", Value::Int64(count.count)},
                           {"recordsTotal", Value::Int64(count.count)}}));
}

void Lua::SpiderEdit() {
  const std::string id = GetString("id");
  const auto read = store::MgoS.FindById(
      kWarningColl, id,
      Value(Document{{"data", Value(1)}, {"field", Value(1)}, {"info", Value(1)}}));
  // A warning that could not be read is no empty announcement: the page refuses to resolve it.
  if (read.failed()) common::LogLine("warning " + id + " not read: " + read.error);
  T.insert_or_assign("error", Value(read.failed() ? web::kListUnavailable : std::string_view()));
  const Value& found = read.doc;
  // What the warning is about, shown above the announcement.
  T.insert_or_assign("warning",
                     Value(Document{{"field", Value(common::ObjToString(found["field"]))},
                                    {"info", Value(common::ObjToString(found["info"]))}}));
  // A copy, because the lines below add to it and erase from it while found stays as read. When
  // the stored data is missing or is no document, the copy stays empty and the next block is
  // skipped.
  Document data;
  if (const Document* announcement = found["data"].doc()) data = *announcement;
  if (!data.empty()) {
    // The hash has to be taken before the erase loop below, which removes detail.
    const std::string sha = common::Sha(common::ObjToString(data["detail"]));
    data.insert_or_assign("s_sha", Value(sha));
    for (const char* body : {"detail", "contenthtml", "summary"}) {
      T.insert_or_assign(body, Value(common::ObjToString(data[body])));
    }
    common::Debug("id:", id, "\tsha:", sha);
    // The three texts already have template variables of their own, so data goes to the page
    // without them.
    for (const char* key : {"_id", "detail", "contenthtml", "summary", "_d", "T", "publishdept",
                            "l_np_publishtime"}) {
      data.erase(key);
    }
  }
  T.insert_or_assign("id", Value(id));
  T.insert_or_assign("bid", Value(""));
  T.insert_or_assign("data", Value(std::move(data)));
  Render("lua/spideredit.html");
}

void Lua::SpiderUpdate() {
  // Marking warnings changes data: only the page's POST does it.
  if (!IsPost()) return;
  const std::int64_t state = GetInt("state");
  const std::vector<std::string> ids = SplitIds(GetString("ids"));
  // Checked before the first write, so a refused request leaves its warnings untouched.
  if (ids.size() > kMaxBulkIds) {
    ServeJson(Value(Document{{"rep", Value("一次最多处理1000条预警")}, {"success", Value(false)}}));
    return;
  }
  const std::string_view reason = state == 4 ? "批量处理直接发布" : "批量处理无需更新";
  // An id that names no warning marks nothing and is no failure; a write the store did not take
  // leaves its warning open, and the reply says how many.
  std::size_t failed = 0;
  // One failure does not stop the rest, and nothing is rolled back: if 2 of 5 writes fail, the
  // other three stay marked and the reply counts 2.
  for (const std::string& id : ids) {
    const store::WriteResult tagged = TagToSpiderWarnErr(state, id, reason, {});
    if (tagged.ok) continue;
    common::LogLine("warning " + id + " not marked: " + tagged.error);
    ++failed;
  }
  if (failed > 0) {
    ServeJson(Value(Document{{"rep", Value(std::to_string(failed) + "条预警标记失败，请重试")},
                             {"success", Value(false)}}));
    return;
  }
  ServeJson(Value(Document{{"success", Value(true)}}));
}

}  // namespace crawler
