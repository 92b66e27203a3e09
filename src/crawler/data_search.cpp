// The search over every place an announcement passes through, and the view of one document.
#include "crawler/data_search.hpp"

#include <array>

#include "common/convert.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "crawler/lua.hpp"
#include "crawler/warnings.hpp"
#include "store/elastic_config.hpp"
#include "store/mongo_args.hpp"
#include "store/mongo_handles.hpp"
#include "web/list_page.hpp"

namespace crawler {

using common::Document;
using common::List;
using common::Value;

namespace {

// Beside the hits of a search some of whose places could not be read.
constexpr std::string_view kSearchIncomplete =
    "部分位置读取失败，结果可能不全：数据库暂时不可用，请稍后再试";

// The fields every search reads (_id comes too).
const Value& Fields() {
  static const Value fields = [] {
    Document d;
    for (const char* name : {"title", "publishtime", "comeintime", "href", "extracttype", "site",
                             "spidercode", "s_sha", "biddingid", "moveok", "repeatby", "hashref",
                             "field", "info", "level", "biddingcoll", "sendflag", "data"}) {
      d.emplace(name, Value(1));
    }
    return Value(std::move(d));
  }();
  return fields;
}

struct Place {
  const store::MongodbSim& store;
  const char* coll;
  const char* tag;
};

// A query that matches one index entry field exactly.
Value TermQuery(std::string_view field, std::string_view value) {
  const Value term(Document{{"term", Value(Document{{std::string(field), Value(value)}})}});
  return Value(Document{{"bool", Value(Document{{"must", Value(List{term})}})}});
}

std::string IndexState(const Value& record, std::string_view id) {
  // A failed count shows the state the record itself tells, as before.
  const auto entries = store::VtEs.Count(store::EsIndex, store::EsType, TermQuery("id", id));
  if (entries.found() && entries.value >= 1) return "已生成";
  switch (common::IntAll(record["extracttype"])) {
    case -1:
      return "被判重";
    case 1:
      return "ES异常";
    default:
      return "未生成";
  }
}

// Each search below adds what it found to `hits` and answers false when a read failed, so that
// the reply can say that the places it lists are not all there are.
bool BiddingByTitle(const Value& query, List& hits) {
  store::ListResult found =
      store::VTMgo.Find(kBiddingColl, query, Value(), Fields(), false, 0, kMaxTitleHits);
  if (found.failed()) common::LogLine("data search: bidding by title not read: " + found.error);
  for (Value& record : found.docs) {
    if (!record.is_doc()) continue;
    const std::string id = store::BsonIdToSId(record["_id"]);
    record.set("es", Value(IndexState(record, id)));
    record.set("by", Value("bidding"));
    hits.push_back(std::move(record));
  }
  return found.ok();
}

bool BiddingByHref(std::string_view href, List& hits) {
  // Built as a document, so the text stays one JSON string whatever it holds.
  const Value body(
      Document{{"query", TermQuery("href", href)}, {"_source", Value(List{Value("id")})}});
  const auto found =
      store::VtEs.Get(store::EsIndex, common::ToJson(body, common::JsonStyle::Compact));
  if (found.failed()) {
    common::LogLine("data search: index by href not read: " + found.error);
    return false;
  }
  bool complete = true;
  for (const Document& entry : found.value) {
    const auto it = entry.find("id");
    const std::string id = it == entry.end() ? std::string() : common::ObjToString(it->second);
    common::Debug{id};
    store::DocResult read = store::VTMgo.FindById(kBiddingColl, id, Fields());
    if (read.failed()) {
      common::LogLine("data search: bidding " + id + " not read: " + read.error);
      complete = false;
      continue;
    }
    Value record = std::move(read.doc);
    if (!record.is_doc() || record.doc()->empty()) continue;
    record.set("es", Value("已生成"));
    record.set("by", Value("bidding"));
    hits.push_back(std::move(record));
  }
  return complete;
}

}  // namespace

ViewPlace PlaceOfTag(std::string_view tag) {
  if (tag == "bidding" || tag == "bidding_file") return {&store::VTMgo, std::string(tag)};
  const auto dash = tag.find('-');
  if (dash == std::string_view::npos || tag.find('-', dash + 1) != std::string_view::npos) {
    return {&store::MgoS, std::string(tag)};
  }
  const std::string_view first = tag.substr(0, dash);
  const std::string coll(tag.substr(dash + 1));
  if (first == "lua") return {&store::MgoS, coll};
  if (first == "python") return {&store::MgoPy, coll};
  return {};
}

void Lua::DataFind() {
  Render("lua/datafind.html");
}

void Lua::SearchData() {
  const std::string field = GetString("stype");
  const std::string text = GetString("text");
  List hits;
  const Value query(Document{{field, Value(text)}});
  common::Debug("query:", query);
  // An operator name is no field: such a search finds nothing anywhere.
  if (field.starts_with('$')) {
    ServeJson(Value(Document{{"data", Value(std::move(hits))}}));
    return;
  }
  bool complete = true;
  if (field == "title") {
    complete = BiddingByTitle(query, hits);
  } else if (field == "href") {
    complete = BiddingByHref(text, hits);
  }
  common::Debug("bidding 搜索完成...");

  const std::array<Place, 5> places{{
      {store::VTMgo, "bidding_file", "bidding_file"},
      {store::MgoS, "spider_repeatdata", "spider_repeatdata"},
      {store::MgoS, "spider_warn", "spider_warn"},
      {store::MgoS, "data_bak", "lua-data_bak"},
      {store::MgoPy, "data_bak", "python-data_bak"},
  }};
  const Value newest(Document{{"_id", Value(-1)}});
  for (const Place& place : places) {
    store::ListResult found =
        place.store.Find(place.coll, query, newest, Fields(), false, 0, kPlaceHits);
    if (found.failed()) {
      common::LogLine(std::string("data search: ") + place.tag + " not read: " + found.error);
      complete = false;
    }
    const auto count = static_cast<std::int64_t>(found.docs.size());
    for (Value& doc : found.docs) {
      if (!doc.is_doc()) continue;
      doc.set("by", Value(place.tag));
      hits.push_back(std::move(doc));
    }
    common::Debug(std::string(place.tag) + " 搜索完成...", Value::Int64(count));
  }
  Document reply{{"data", Value(std::move(hits))}};
  // What was found is still shown, with the failure beside it: "nowhere" is not the answer.
  if (!complete) reply.emplace("error", Value(kSearchIncomplete));
  ServeJson(Value(std::move(reply)));
}

void Lua::DataView() {
  const ViewPlace place = PlaceOfTag(GetString("coll"));
  Document data;
  std::string_view error;
  if (place.store) {
    const store::DocResult found = place.store->FindById(place.coll, GetString("id"), Value());
    if (found.failed()) {
      common::LogLine("data view: " + place.coll + " not read: " + found.error);
      error = web::kListUnavailable;
    }
    if (const Document* doc = found.doc.doc()) data = *doc;
  }
  T.insert_or_assign("data", Value(std::move(data)));
  T.insert_or_assign("error", Value(error));
  Render("lua/dataview.html");
}

}  // namespace crawler
