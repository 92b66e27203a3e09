/*
 * Pins the exact text the JSON encoder writes and what the parser accepts. Most tests build a
 * Value, encode it in the compact style and compare the whole string, so a change in number
 * format, escaping or key order fails at once. The parser tests go from text to Value, and the
 * last test joins both directions. No state is shared, so the tests can run in any order.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "common/json.hpp"

using common::Document;
using common::List;
using common::Value;

namespace {
std::string Compact(const Value& v) {
  return common::ToJson(v, common::JsonStyle::Compact);
}
}  // namespace

TEST(Json, Floats) {
  struct Case {
    double in;
    const char* want;
  };
  // The pairs pin both switches of notation: 1e20 and 1e-6 are written out in digits, while 1e21
  // and 1e-7 get an exponent. Negative zero keeps its sign.
  const Case cases[] = {
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {0.1, "0.1"},
      {100, "100"},
      {-0.0, "-0"},
      {1.5e300, "1.5e+300"},
      {123456.789, "123456.789"},
      {2.5e-10, "2.5e-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compact(Value(c.in)), c.want) << c.in;
  // Widened to double first, 0.1f would come out as 0.10000000149011612.
  EXPECT_EQ(Compact(Value::Float32(0.1f)), "0.1");  // shortest for the 32-bit value
}

TEST(Json, IntegersStayIntegers) {
  EXPECT_EQ(Compact(Value::Int64(INT64_MIN)), "-9223372036854775808");
  // A detour through double would round this value to 18446744073709551616.
  EXPECT_EQ(Compact(Value::Uint64(UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(Compact(Value::Int32(7)), "7");
}

TEST(Json, StringEscapes) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The characters <, > and & are escaped, as is U+2028, but other valid UTF-8 passes through
  // unchanged. A byte that is not valid UTF-8 becomes the escaped replacement character instead of
  // failing the encoding.
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nfeed\ttab\r", R"("line\nfeed\ttab\r")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"back\\slash", R"("back\\slash")"},
      {"招标", "\"招标\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"bad\xff", R"("bad\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compact(Value(c.in)), c.want) << c.in;
}

TEST(Json, IndentedReplyLayout) {
  const Value reply(Document{{"rep", Value(true)},
                             {"msg", Value("ok")},
                             {"data", Value(List{Value(1), Value(Document{})})},
                             {"empty", Value(List{})}});
  EXPECT_EQ(common::ToJson(reply),
            "{\n"
            "  \"data\": [\n"
            "    1,\n"
            "    {}\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"msg\": \"ok\",\n"
            "  \"rep\": true\n"
            "}");
}

TEST(Json, KeysInByteOrderAndIdsAsHex) {
  const auto id = common::ObjectId::FromHex("5f1a2b3c4d5e6f7a8b9c0d1e");
  ASSERT_TRUE(id);
  // By first byte the order is B (0x42), _ (0x5f), b (0x62), é (0xc3), which is neither insertion
  // order nor alphabetical order.
  const Value v(Document{{"b", Value(1)}, {"B", Value(2)}, {"_id", Value(*id)}, {"é", Value(3)}});
  EXPECT_EQ(Compact(v), R"({"B":2,"_id":"5f1a2b3c4d5e6f7a8b9c0d1e","b":1,"é":3})");
}

TEST(Json, TimesAsRfc3339) {
  // The fields are seconds, nanoseconds and the zone offset in seconds: 500000000 becomes .5
  // without trailing zeros, and 8 * 3600 becomes +08:00 with the clock moved eight hours on.
  const common::Time utc{1700000000, 500000000, 0};
  EXPECT_EQ(Compact(Value(utc)), R"("2023-11-14T22:13:20.5Z")");
  const common::Time east{1700000000, 0, 8 * 3600};
  EXPECT_EQ(Compact(Value(east)), R"("2023-11-15T06:13:20+08:00")");
}

TEST(Json, NonFiniteFloatsFailWithTheEncoderError) {
  const auto r = common::EncodeJson(Value(Document{{"x", Value(std::nan(""))}}));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error, "json: unsupported value: NaN");
}

TEST(Json, ParseNumbersAsFloatsAndStructure) {
  const auto v =
      common::ParseJson(R"( {"a": 1, "b": [true, null, "x\u00e9\ud83d\ude00"], "a": 2.5e1} )");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], Value(25.0));  // the last of duplicate keys wins
  EXPECT_EQ((*v)["b"].at(0), Value(true));
  EXPECT_TRUE((*v)["b"].at(1).is_null());
  // The surrogate pair d83d de00 joins into U+1F600, which takes four bytes in UTF-8.
  EXPECT_EQ((*v)["b"].at(2), Value("x\xc3\xa9\xf0\x9f\x98\x80"));
  EXPECT_TRUE(common::ParseJson("12")->is(common::Kind::Float64));
}

TEST(Json, ParseRejects) {
  // Besides broken syntax, this covers leading zeros, a second value after the first, a raw
  // control character inside a string, and 1e999, which overflows a double.
  for (const char* bad :
       {"", "{", "{'a':1}", "[1,]", "01", "1.", "{\"a\" 1}", "nul", "1 2", "\"\x01\"", "1e999"}) {
    EXPECT_FALSE(common::ParseJson(bad).has_value()) << bad;
  }
}

TEST(Json, RoundTripThroughCompactForm) {
  // The numbers are doubles because parsed numbers are Float64; 0.30000000000000004 loses its last
  // bit if fewer than 17 digits are written.
  const Value v(Document{{"n", Value(0.30000000000000004)},
                         {"s", Value("<&>")},
                         {"l", Value(List{Value(1e-7), Value(false)})}});
  const auto back = common::ParseJson(Compact(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Value(Document{{"n", Value(0.30000000000000004)},
                                  {"s", Value("<&>")},
                                  {"l", Value(List{Value(1e-7), Value(false)})}}));
}
