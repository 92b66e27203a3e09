/*
 * Loads the reference collections of the main store into process-wide tables, one loader for each
 * collection. A loader reads the whole collection into memory, checks the shape of each record,
 * and adds to its tables only what passed; the scope loader takes records as they are. The loaders
 * share helpers that turn values into text or lists of texts, and log what is skipped. They write
 * the globals without a lock, so they must be done before other threads read them.
 */
#include "store/dictionaries.hpp"

#include <optional>
#include <string_view>

#include "common/log.hpp"
#include "store/mongo_handles.hpp"

namespace store {

using common::Document;
using common::List;
using common::Value;

std::vector<std::string> Province;
TextLists ProvinceCitys;
TextLists CityDistricts;
std::vector<std::string> TopTypeArr;
TextLists SubTypeMap;
std::vector<std::string> BuyerClass;
Document ScopeClassMap;

namespace {

// Dictionaries are a few thousand entries; anything far beyond is not a dictionary.
constexpr std::int64_t kMostRecords = 100'000;

// The sort on _id fixes the order of the lists and decides which of two records with the same key
// is the later one.
List ReadAll(std::string_view coll) {
  const Value sort(Document{{"_id", Value(1)}});
  auto found = Mgo.Find(coll, Value(), sort, Value(), false, 0, kMostRecords);
  if (found.failed()) {
    common::LogLine("dictionary " + std::string(coll) + ": cannot be read: " + found.error);
  }
  // The read stops at the limit, so a full result is the only sign that records may have been left
  // out.
  if (static_cast<std::int64_t>(found.docs.size()) == kMostRecords) {
    common::LogLine("dictionary " + std::string(coll) + ": only the first " +
                    std::to_string(kMostRecords) + " records are read");
  }
  return std::move(found.docs);
}

std::string IdText(const Value& id) {
  if (const auto* oid = id.oid()) return oid->Hex();
  return common::FormatV(id);
}

void Skip(std::string_view coll, const Value& record, std::string_view why) {
  common::LogLine("dictionary " + std::string(coll) + ": record " + IdText(record["_id"]) +
                  " skipped: " + std::string(why));
}

std::optional<std::string> Text(const Value& v) {
  if (!v.is_text()) return std::nullopt;
  return std::string(v.str());
}

// One element that is not text rejects the whole list. An empty list is valid and gives an empty
// vector, which differs from nullopt.
std::optional<std::vector<std::string>> Texts(const Value& v) {
  const List* list = v.list();
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const Value& e : *list) {
    if (!e.is_text()) return std::nullopt;
    out.emplace_back(e.str());
  }
  return out;
}

struct City {
  std::string name;
  std::vector<std::string> districts;
};

// The cities of one "code_city" record in list order, or why the record cannot be loaded.
std::optional<std::vector<City>> Cities(const Value& citys, std::string& why) {
  // Each element of citys is a map from city to districts, and one map may hold several cities:
  // [{"A": ["x", "y"]}, {"B": []}] gives A with two districts and B with none. The first bad
  // element ends the walk, and the cities gathered so far are dropped with it.
  const List* list = citys.list();
  if (!list) {
    why = citys.is_null() ? "citys is missing" : "citys is not a list";
    return std::nullopt;
  }
  std::vector<City> out;
  for (const Value& element : *list) {
    const Document* map = element.doc();
    if (!map) {
      why = "an element of citys is not a map";
      return std::nullopt;
    }
    for (const auto& [city, districts] : *map) {
      auto names = Texts(districts);
      if (!names) {
        why = "the districts of " + city + " are not a list of texts";
        return std::nullopt;
      }
      out.push_back({city, std::move(*names)});
    }
  }
  return out;
}

}  // namespace

void initCitys() {
  constexpr std::string_view kColl = "code_city";
  for (const Value& record : ReadAll(kColl)) {
    const auto brief = Text(record["brief"]);
    if (!brief) {
      Skip(kColl, record, "brief is not text");
      continue;
    }
    std::string why;
    auto cities = Cities(record["citys"], why);
    if (!cities) {
      Skip(kColl, record, why);
      continue;
    }
    // Checked whole: only now does anything of the record go in.
    Province.push_back(*brief);
    std::vector<std::string> names;
    names.reserve(cities->size());
    for (City& city : *cities) {
      // The name is copied here because the next statement moves it out of the city as the key.
      names.push_back(city.name);
      CityDistricts.insert_or_assign(std::move(city.name), std::move(city.districts));
    }
    // insert_or_assign lets a later record with the same brief replace the city list; Province
    // gets an entry for each record.
    ProvinceCitys.insert_or_assign(*brief, std::move(names));
  }
}

void initInfoType() {
  constexpr std::string_view kColl = "code_infotype";
  for (const Value& record : ReadAll(kColl)) {
    const auto name = Text(record["name"]);
    if (!name) {
      Skip(kColl, record, "name is not text");
      continue;
    }
    auto children = Texts(record["child"]);
    if (!children) {
      Skip(kColl, record,
           record["child"].is_null() ? "child is missing" : "child is not a list of texts");
      continue;
    }
    // Both checks are done by now, so a type in TopTypeArr also has its key in SubTypeMap, with an
    // empty list when it has no subtypes.
    TopTypeArr.push_back(*name);
    SubTypeMap.insert_or_assign(*name, std::move(*children));
  }
}

void initBuyerClass() {
  constexpr std::string_view kColl = "code_buyerclass";
  for (const Value& record : ReadAll(kColl)) {
    const auto name = Text(record["name"]);
    if (!name) {
      Skip(kColl, record, "name is not text");
      continue;
    }
    BuyerClass.push_back(*name);
  }
}

void initScopeClass() {
  for (const Value& record : ReadAll("code_scopeclass")) {
    // No record is skipped here. Names that are not text share the key "", where the last one read
    // stays, and a missing child is stored as the value the lookup gives, so readers must check
    // its shape.
    ScopeClassMap.insert_or_assign(Text(record["name"]).value_or(""), record["child"]);
  }
}

}  // namespace store
