/*
 * Pins how timestamps and Values turn into date text. The fixture sets the local zone first,
 * because plain numbers are printed in local time. The tests then check how the length of a number
 * selects seconds or milliseconds, and which kinds of Value give a date at all.
 */
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "common/dates.hpp"

using common::Value;

class Dates : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected local times are UTC+8. tzset makes the C library take up the new TZ, which then
    // stays set for the rest of the process.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
};

TEST_F(Dates, SecondsOrMillisByLength) {
  struct Case {
    std::int64_t n;
    const char* want;
  };
  // 1700000000123 counts as milliseconds, so it means second 1700000000: 22:13:20 UTC, or 06:13:20
  // the next day here.
  const Case cases[] = {
      {0, "1970-01-01 08:00:00"},
      {99999999999, "5138-11-16 17:46:39"},   // 11 digits: seconds
      {100000000000, "1973-03-03 17:46:40"},  // 12 digits: milliseconds
      {1700000000123, "2023-11-15 06:13:20"},
      {-100000000000, "1966-10-31 22:13:20"},  // 13 characters: milliseconds
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::FormatDateByInt64(c.n, common::kDateTimeLayout), c.want) << c.n;
  }
  // 12 characters with the sign still count seconds: a date far in the past.
  EXPECT_EQ(common::FormatDateByInt64(-99999999999, "YYYY"), "-1199");
}

TEST_F(Dates, FormatDateWithObjByKind) {
  EXPECT_EQ(common::FormatDateWithObj(Value::Int64(1700000000), common::kDateLayout), "2023-11-15");
  EXPECT_EQ(common::FormatDateWithObj(Value(1700000000.9), common::kDateTimeLayout),
            "2023-11-15 06:13:20");
  EXPECT_EQ(common::FormatDateWithObj(Value::Int(1700000000), common::kDateLayout), "");
  EXPECT_EQ(common::FormatDateWithObj(Value("1700000000"), common::kDateLayout), "");
  const common::Time t{1700000000, 0, 0};  // its own zone is UTC
  // A TimeRef prints in the time's own zone, while FormatDate below turns the same instant into
  // local time, hence the 14th and the 15th.
  EXPECT_EQ(common::FormatDateWithObj(Value::TimeRef(t), common::kDateTimeLayout),
            "2023-11-14 22:13:20");
  EXPECT_EQ(common::FormatDateWithObj(Value(t), common::kDateTimeLayout), "");
  EXPECT_EQ(common::FormatDate(t, "YYYY/MM/DD"), "2023/11/15");
}
