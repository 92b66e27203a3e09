/*
 * Pins what the crawler code hands to the store: the sort column, the day window of the warning
 * filter, and the store and collection behind a view tag. The three tests share no state. Their
 * tables mix accepted inputs with ones that must fall back or lead nowhere.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "common/convert.hpp"
#include "crawler/data_search.hpp"
#include "crawler/warnings.hpp"
#include "store/mongo_handles.hpp"

namespace {

TEST(CrawlerSortColumn, OnlyPlainFieldNamesReachTheStore) {
  // A $, an empty part beside a dot, white space or a non-ASCII letter makes the name fall back to
  // comeintime, so an operator such as $where does not become a sort key.
  const struct {
    const char* key;
    const char* column;
  } cases[] = {
      {"title", "title"},       {"comeintime", "comeintime"}, {"data.title", "data.title"},
      {"a_1.b2.c", "a_1.b2.c"}, {"$natural", "comeintime"},   {"$where", "comeintime"},
      {"a.$b", "comeintime"},   {".a", "comeintime"},         {"a.", "comeintime"},
      {"a..b", "comeintime"},   {"", "comeintime"},           {"a b", "comeintime"},
      {"标题", "comeintime"},   {"a\nb", "comeintime"},
  };
  for (const auto& c : cases) EXPECT_EQ(crawler::SortColumn(c.key), c.column) << c.key;
}

TEST(CrawlerWarningFilter, TheDayWindowHoldsAtTheEdgesOfTheRange) {
  using common::Value;
  // The end is the start plus 86400: 86400 gives 172800. From INT64_MAX - 86399 the sum would
  // overflow by one, so $lt has to be left out.
  const struct {
    std::int64_t starttime;
    std::optional<std::int64_t> end;  // nothing: no $lt, the day runs past the range
  } cases[] = {
      {86400, 172800},
      {INT64_MAX - 86400, INT64_MAX},
      {INT64_MAX - 86399, std::nullopt},
      {INT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    const common::Document filter = crawler::ListFilter(0, c.starttime, "");
    const Value window = filter.at("comeintime");
    EXPECT_EQ(common::Int64All(window["$gte"]), c.starttime);
    const common::Document* bounds = window.doc();
    ASSERT_NE(bounds, nullptr);
    EXPECT_EQ(bounds->contains("$lt"), c.end.has_value()) << c.starttime;
    if (c.end) {
      EXPECT_EQ(common::Int64All(window["$lt"]), *c.end) << c.starttime;
    }
  }
  // A zero or negative start means no window at all.
  EXPECT_FALSE(crawler::ListFilter(0, 0, "").contains("comeintime"));
  EXPECT_FALSE(crawler::ListFilter(0, -5, "").contains("comeintime"));
}

TEST(CrawlerViewPlace, EveryTagLeadsToItsStoreAndCollection) {
  // The lua- and python- prefixes pick the store and are cut off before data_bak, while a-b-c is
  // kept whole. An unknown prefix before data_bak gives a null store, so check it before use.
  const struct {
    const char* tag;
    const store::MongodbSim* store;
    const char* coll;
  } cases[] = {
      {"bidding", &store::VTMgo, "bidding"},
      {"bidding_file", &store::VTMgo, "bidding_file"},
      {"lua-data_bak", &store::MgoS, "data_bak"},
      {"python-data_bak", &store::MgoPy, "data_bak"},
      {"spider_warn", &store::MgoS, "spider_warn"},
      {"spider_repeatdata", &store::MgoS, "spider_repeatdata"},
      {"a-b-c", &store::MgoS, "a-b-c"},
      {"other-data_bak", nullptr, ""},
      {"-data_bak", nullptr, ""},
  };
  for (const auto& c : cases) {
    const crawler::ViewPlace place = crawler::PlaceOfTag(c.tag);
    EXPECT_EQ(place.store, c.store) << c.tag;
    EXPECT_EQ(place.coll, c.coll) << c.tag;
  }
}

}  // namespace
