#include "web/list_page.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

struct PageCase {
  std::int64_t start, length;
  std::int64_t want_start, want_length;
};

TEST(ListPage, ClampsWhatWouldReadAWholeCollection) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const PageCase cases[] = {
      {0, 10, 0, 10},
      {20, 50, 20, 50},
      {-5, 10, 0, 10},                           // negative start
      {0, 0, 0, web::kDefaultPageLength},        // a store reads "0" as no limit
      {0, -1, 0, web::kDefaultPageLength},       // DataTables' "all"
      {0, kMax, 0, web::kMaxPageLength},         // huge length
      {kMin, kMin, 0, web::kDefaultPageLength},  // extremes
      {kMax, web::kMaxPageLength, kMax, web::kMaxPageLength},
  };
  for (const auto& c : cases) {
    const auto page = web::ClampListPage(c.start, c.length, 3);
    EXPECT_EQ(page.start, c.want_start) << c.start << "," << c.length;
    EXPECT_EQ(page.length, c.want_length) << c.start << "," << c.length;
    EXPECT_EQ(page.draw, 3);
  }
}

TEST(ListPage, AnErrorIsNoEmptyTable) {
  const common::Value reply = web::ListError(web::ClampListPage(0, 10, 7));
  EXPECT_EQ(reply["rep"], common::Value(false));
  EXPECT_EQ(reply["msg"], common::Value(web::kListUnavailable));
  EXPECT_EQ(reply["error"], common::Value(web::kListUnavailable));
  EXPECT_EQ(reply["draw"], common::Value::Int64(7));
  // No count at all: 0 records would read as "nothing there".
  EXPECT_FALSE(reply.has("recordsTotal"));
  EXPECT_FALSE(reply.has("recordsFiltered"));
}

}  // namespace
