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

namespace crawler {

using common::Document;
using common::List;
using common::Value;

namespace {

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

void BiddingByTitle(const Value& query, List& hits) {
  List records =
      store::VTMgo.Find(kBiddingColl, query, Value(), Fields(), false, 0, kMaxTitleHits).docs;
  for (Value& record : records) {
    if (!record.is_doc()) continue;
    const std::string id = store::BsonIdToSId(record["_id"]);
    record.set("es", Value(IndexState(record, id)));
    record.set("by", Value("bidding"));
    hits.push_back(std::move(record));
  }
}

void BiddingByHref(std::string_view href, List& hits) {
  // Built as a document, so the text stays one JSON string whatever it holds.
  const Value body(
      Document{{"query", TermQuery("href", href)}, {"_source", Value(List{Value("id")})}});
  const auto found =
      store::VtEs.Get(store::EsIndex, common::ToJson(body, common::JsonStyle::Compact));
  // A failed search lists nothing by address, as before; the title search still runs.
  if (!found.found()) return;
  for (const Document& entry : found.value) {
    const auto it = entry.find("id");
    const std::string id = it == entry.end() ? std::string() : common::ObjToString(it->second);
    common::Debug{id};
    Value record = store::VTMgo.FindById(kBiddingColl, id, Fields()).doc;
    if (!record.is_doc() || record.doc()->empty()) continue;
    record.set("es", Value("已生成"));
    record.set("by", Value("bidding"));
    hits.push_back(std::move(record));
  }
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
  if (field == "title") {
    BiddingByTitle(query, hits);
  } else if (field == "href") {
    BiddingByHref(text, hits);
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
    List found = place.store.Find(place.coll, query, newest, Fields(), false, 0, kPlaceHits).docs;
    const auto count = static_cast<std::int64_t>(found.size());
    for (Value& doc : found) {
      if (!doc.is_doc()) continue;
      doc.set("by", Value(place.tag));
      hits.push_back(std::move(doc));
    }
    common::Debug(std::string(place.tag) + " 搜索完成...", Value::Int64(count));
  }
  ServeJson(Value(Document{{"data", Value(std::move(hits))}}));
}

void Lua::DataView() {
  const ViewPlace place = PlaceOfTag(GetString("coll"));
  Document data;
  if (place.store) {
    const Value found = place.store->FindById(place.coll, GetString("id"), Value()).doc;
    if (const Document* doc = found.doc()) data = *doc;
  }
  T.insert_or_assign("data", Value(std::move(data)));
  Render("lua/dataview.html");
}

}  // namespace crawler
