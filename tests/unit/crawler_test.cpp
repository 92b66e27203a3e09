#include <gtest/gtest.h>

#include "crawler/data_search.hpp"
#include "crawler/warnings.hpp"
#include "store/mongo_handles.hpp"

namespace {

TEST(CrawlerSortColumn, OnlyPlainFieldNamesReachTheStore) {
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

TEST(CrawlerViewPlace, EveryTagLeadsToItsStoreAndCollection) {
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
