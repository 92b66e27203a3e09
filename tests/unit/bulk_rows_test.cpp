/*
 * Checks how rows sent for a bulk change are decoded and turned into a database update. DecodeRows
 * reads the list, BulkValue converts single values by their key, and BuildModifyChange sorts a
 * row's fields into those to set, to unset and to mark as maintained. Input that cannot be used is
 * answered with a refusal text or an empty result.
 */
#include "records/bulk_rows.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/log.hpp"

using common::Document;
using common::Kind;
using common::Value;

// The exponent form starts at 1e6 and below 0.0001: 999999 is printed plainly and 1000000 as
// "1e+06". The printed length matters for the time values below.
TEST(BulkRows, PrintedFormOfFloats) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {1700000000, "1.7e+09"},
      {1234567, "1.234567e+06"},
      {0.00001, "1e-05"},
      {0.5, "0.5"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {0.0001, "0.0001"},
      {-1234.5, "-1234.5"},
      {1e21, "1e+21"},
      {0, "0"},
      {1234.56789, "1234.56789"},
      {1e100, "1e+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::FormatV(Value(c.in)), c.want) << c.in;
}

TEST(BulkRows, ValuesAsWritten) {
  struct Case {
    const char* name;
    const char* key;
    Value in;
    Value want;
  };
  // Under a time key, a value whose printed form has ten characters becomes an integer. 1234.56789
  // has ten and is cut to 1234, while the number 1700000000.0 prints as "1.7e+09", only seven, and
  // stays a float. Budget and amount texts become floats, with 0 for text that is no number.
  const Case cases[] = {
      {"budget text to float", "budget", Value("12.5"), Value::Float64(12.5)},
      {"bidamount unreadable to 0", "bidamount", Value("abc"), Value::Float64(0)},
      {"ten-digit time text to integer", "publishtime", Value("1700000000"),
       Value::Int64(1700000000)},
      {"time as a JSON number stays a float", "publishtime", Value(1700000000.0),
       Value(1700000000.0)},
      {"ten-character float to integer", "bidopentime", Value(1234.56789), Value::Int64(1234)},
      {"nine-digit time unchanged", "publishtime", Value("170000000"), Value("170000000")},
      {"boolean under a time key unchanged", "timeflag", Value(true), Value(true)},
      {"document under a time key unchanged", "mytime", Value(Document{{"abcdef", Value(1)}}),
       Value(Document{{"abcdef", Value(1)}})},
      {"other keys as sent", "title", Value("1700000000"), Value("1700000000")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string refusal;
    const auto got = records::BulkValue(c.key, c.in, refusal);
    ASSERT_TRUE(got);
    // The kind is compared separately, so an integer cannot pass for a float of the same value,
    // however == treats the two.
    EXPECT_EQ(got->kind(), c.want.kind());
    EXPECT_TRUE(*got == c.want) << common::FormatV(*got);
    EXPECT_EQ(refusal, "");
  }
  std::string refusal;
  // This text also has ten characters but is no number, so it is refused with a reason instead of
  // becoming 0 as an amount would.
  EXPECT_FALSE(records::BulkValue("publishtime", Value("2024-01-01"), refusal));
  EXPECT_NE(refusal, "");
}

TEST(BulkRows, ChangeOfARow) {
  const auto rows =
      records::DecodeRows(R"([{"_id":"5f0c1e2d3a4b5c6d7e8f9a0b","buyer":"Del","title":"t",)"
                          R"("modifyinfo":{"area":"x","title":1}}])");
  ASSERT_EQ(rows.size(), 1u);
  const records::ModifyChange c = records::BuildModifyChange(rows[0]);
  EXPECT_EQ(c.refusal, "");
  // "Del" in any letter case asks for removal, so buyer is unset and does not appear as a field of
  // its own in set.
  EXPECT_EQ(common::ToJson(Value(c.unset), common::JsonStyle::Compact), R"({"buyer":""})");
  EXPECT_EQ(common::ToJson(Value(c.marks), common::JsonStyle::Compact),
            R"({"buyer":"Veltro维护","modifyinfo":"Veltro维护","title":"Veltro维护"})");
  // The marks are laid over the modifyinfo that was sent: area keeps its "x", while the 1 under
  // title gives way to the mark. The _id is in none of the three parts.
  EXPECT_EQ(common::ToJson(Value(c.set), common::JsonStyle::Compact),
            R"({"modifyinfo":{"area":"x","buyer":"Veltro维护","modifyinfo":"Veltro维护",)"
            R"("title":"Veltro维护"},"title":"t"})");

  // The marks are merged into modifyinfo, so it has to be a document. A text, a list and even the
  // removal word are refused.
  for (const char* refused : {R"({"_id":"a","modifyinfo":"m"})", R"({"_id":"a","modifyinfo":[]})",
                              R"({"_id":"a","modifyinfo":"DEL"})"}) {
    const auto doc = common::ParseJson(refused);
    EXPECT_NE(records::BuildModifyChange(*doc->doc()).refusal, "") << refused;
  }
}

TEST(BulkRows, DecodingAndIds) {
  EXPECT_TRUE(records::DecodeRows("nope").empty());
  EXPECT_TRUE(records::DecodeRows(R"({"_id":"a"})").empty());
  // One element that is not a document discards the whole list, so a batch is not applied in part.
  EXPECT_TRUE(records::DecodeRows(R"([{"_id":"a"},1])").empty());
  EXPECT_EQ(records::DecodeRows(R"([{},{"_id":"a"}])").size(), 2u);
  EXPECT_EQ(records::RowId(Document{{"_id", Value(5)}}), "");
  for (const char* del : {"DEL", "del", "dEl"}) EXPECT_TRUE(records::IsDel(Value(del)));
  for (const Value& keep : {Value("DELE"), Value(" DEL"), Value(1)}) {
    EXPECT_FALSE(records::IsDel(keep));
  }
  EXPECT_EQ(records::IdRefusal("5f0c1e2d3a4b5c6d7e8f9a0b"), "");
  EXPECT_NE(records::IdRefusal(""), "");
  // The right length of 24, but "g" is not a hex digit.
  EXPECT_NE(records::IdRefusal("5f0c1e2d3a4b5c6d7e8f9a0g"), "");
}
