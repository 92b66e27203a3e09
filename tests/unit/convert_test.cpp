/*
 * Pins the loose conversions from a Value to text, numbers and documents, along with the helpers
 * for random letters, file sizes, hashes and number clean-up. A Value of the wrong kind often
 * gives an empty or default result, but writing where there is no document and listing an item
 * that is not text throw Fault. The tests share no state, and the larger tables print the row's
 * name or input when a check fails.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "common/convert.hpp"

using common::Value;

TEST(Convert, ObjToStringOnlyTakesText) {
  EXPECT_EQ(common::ObjToString(Value("abc")), "abc");
  EXPECT_EQ(common::ObjToString(Value(5)), "");
  EXPECT_EQ(common::ObjToString(Value()), "");
  EXPECT_EQ(common::ObjToString(Value::BigInt("12")), "");
}

TEST(Convert, IntAllDefByKind) {
  struct Case {
    const char* name;
    Value in;
    std::int64_t want;
  };
  // The default is 7 so that it cannot be confused with the 0 that unreadable text gives. Text
  // past the 64-bit range stops at the nearest limit. Null, bool, unsigned and document values are
  // not converted and return the default.
  const Case cases[] = {
      {"int32", Value::Int32(-4), -4},
      {"int64", Value::Int64(1LL << 40), 1LL << 40},
      {"float truncates", Value(3.9), 3},
      {"negative float truncates", Value(-3.9), -3},
      {"float32", Value::Float32(2.5f), 2},
      {"text", Value("-42"), -42},
      {"text with plus", Value("+42"), 42},
      {"text not a number is 0, not def", Value("12abc"), 0},
      {"text with blank", Value(" 12"), 0},
      {"text too large saturates", Value("99999999999999999999"), INT64_MAX},
      {"text too small saturates", Value("-99999999999999999999"), INT64_MIN},
      {"lowest limit itself", Value("-9223372036854775808"), INT64_MIN},
      {"big int text", Value::BigInt("77"), 77},
      {"big float text is not an integer", Value::BigFloat("3.5"), 0},
      {"null gives def", Value(), 7},
      {"bool gives def", Value(true), 7},
      {"unsigned gives def", Value::Uint64(5), 7},
      {"document gives def", Value::NewDoc(), 7},
  };
  for (const auto& c : cases) EXPECT_EQ(common::IntAllDef(c.in, 7), c.want) << c.name;
}

TEST(Convert, Int64AllAndFloat64AllDifferOnUnsigned) {
  // The float conversion reads unsigned values while the integer one gives 0, so swapping the two
  // would lose the 9.
  EXPECT_EQ(common::Int64All(Value::Uint32(9)), 0);
  EXPECT_EQ(common::Float64All(Value::Uint32(9)), 9.0);
  EXPECT_EQ(common::IntAll(Value()), 0);
}

TEST(Convert, Float64All) {
  struct Case {
    Value in;
    double want;
  };
  const Case cases[] = {
      {Value("1e3"), 1000},
      {Value("abc"), 0},
      {Value("-2.5"), -2.5},
      {Value(".5"), 0.5},
      {Value("0x1p-2"), 0.25},
      {Value::Int(-3), -3},
      {Value::BigFloat("1.25"), 1.25},
      {Value(true), 0},
      {Value(), 0},
      {Value("1e-400"), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(common::Float64All(c.in), c.want) << common::ObjToString(c.in);
  // Text beyond the double range becomes infinity, whereas 1e-400 in the table above falls to 0.
  // NaN compares unequal to itself, hence isnan.
  EXPECT_EQ(common::Float64All(Value("1e400")), std::numeric_limits<double>::infinity());
  EXPECT_EQ(common::Float64All(Value("-Inf")), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(common::Float64All(Value("NaN"))));
}

TEST(Convert, ObjToMapFromText) {
  Value text("{'a':1,'b':{'c':'x'}}");
  const Value m = common::ObjToMap(text);
  ASSERT_TRUE(m.is_doc());
  EXPECT_EQ(m["a"], Value(1.0));  // JSON numbers are 64-bit floats
  EXPECT_EQ(m["b"]["c"], Value("x"));

  // A list or broken text yields an empty document, but the text null yields a Value without one,
  // so doc() has to be checked before use.
  Value list("[1]");
  EXPECT_TRUE(common::ObjToMap(list).doc()->empty());
  Value broken("{'a':");
  EXPECT_TRUE(common::ObjToMap(broken).doc()->empty());
  Value null_text("null");
  EXPECT_EQ(common::ObjToMap(null_text).doc(), nullptr);
}

TEST(Convert, ObjToMapSharesTheDocument) {
  Value doc = Value::NewDoc();
  // The result refers to the same document, even when it is converted a second time: keys written
  // through ref and again show up in doc.
  Value ref = common::ObjToMap(doc);
  ref.set("k", Value("v"));
  EXPECT_EQ(doc["k"], Value("v"));
  Value again = common::ObjToMap(ref);
  again.set("n", Value(1));
  EXPECT_EQ(doc["n"], Value(1));
}

TEST(Convert, ObjToMapOfOtherKindsReadsEmptyAndFaultsOnWrite) {
  Value number(5);
  Value none = common::ObjToMap(number);
  // Reading from a Value without a document gives null, but writing throws, as there is nothing to
  // hold the entry.
  EXPECT_TRUE(none["x"].is_null());
  EXPECT_THROW(none.set("x", Value(1)), common::Fault);
  // Taking a missing entry as a document is the classic fault.
  Value doc = Value::NewDoc();
  EXPECT_THROW(doc["missing"].as_doc(), common::Fault);
}

TEST(Convert, ObjArrToStringArr) {
  // A Value that is not a list returns nothing, while a list holding a number throws rather than
  // skipping or converting the item.
  EXPECT_FALSE(common::ObjArrToStringArr(Value("x")).has_value());
  const auto got = common::ObjArrToStringArr(Value(common::List{Value("a"), Value("b")}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{"a", "b"}));
  EXPECT_THROW(common::ObjArrToStringArr(Value(common::List{Value(1)})), common::Fault);
}

TEST(Convert, GetLetterRandom) {
  EXPECT_EQ(common::GetLetterRandom(0), "");
  const std::string two = common::GetLetterRandom(2);
  ASSERT_EQ(two.size(), 2u);
  // isalpha is undefined for negative char values, hence the cast.
  for (char c : two) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c)));
  // Among 500 letters a stray lower-case one would hardly go unnoticed.
  const std::string caps = common::GetLetterRandom(500, true);
  ASSERT_EQ(caps.size(), 500u);
  for (char c : caps) EXPECT_TRUE(c >= 'A' && c <= 'Z');
}

TEST(Convert, ConvertFileSize) {
  struct Case {
    std::int64_t bytes;
    const char* want;
  };
  // KB keeps one decimal up to and including 100: 102400 bytes give 100.0 KB, and one byte more
  // gives 100 KB. MB has lost its decimal at 101, but GB still shows it at 200.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {100 * 1024, "100.0 KB"},
      {100 * 1024 + 1, "100 KB"},
      {1048576, "1.0 MB"},
      {101LL * 1048576, "101 MB"},
      {1073741824, "1.0 GB"},
      {200LL * 1073741824, "200.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::ConvertFileSize(c.bytes), c.want) << c.bytes;
}

TEST(Convert, ShaIgnoresMarkupBlanksAndPunctuation) {
  const std::string ab = common::Sha("ab");
  EXPECT_EQ(common::Sha("<p>a b</p>"), ab);
  // The literal is split because a hex escape takes in the hex digits that follow it, and b would
  // be read as one.
  EXPECT_EQ(common::Sha("a\xEF\xBC\x8C"
                        "b"),
            ab);                                           // full-width comma
  EXPECT_EQ(common::Sha("a\xE3\x80\x80\xC2\xA0\tb"), ab);  // ideographic and no-break spaces
  // Text with nothing to filter out hashes the same with and without the filter.
  EXPECT_EQ(ab, common::HexText("ab"));
  EXPECT_EQ(common::FilterDetail("<p>招标 公告 2024</p>"), "招标公告2024");
}

TEST(Convert, HexToBigIntModIsTheLastDigit) {
  for (const char* s : {"", "a", "hello", "招标公告", "0123456789"}) {
    // The result is the hash modulo 16: the digits before the last stand for multiples of 16, so
    // the last one, 0 to 15, is the remainder.
    const int m = common::HexToBigIntMod(s);
    const char last = common::HexText(s).back();
    EXPECT_EQ(m, std::stoi(std::string(1, last), nullptr, 16)) << s;
  }
}

TEST(Convert, FormatNumber) {
  common::Document d{{"nan", Value(std::nan(""))},
                     {"inf", Value(std::numeric_limits<double>::infinity())},
                     {"negzero", Value(-0.0)},
                     {"tenth", Value(0.1)},
                     {"int", Value(3)},
                     {"nested", Value(common::Document{{"x", Value(std::nan(""))}})}};
  common::FormatNumber(d);
  EXPECT_EQ(d["nan"], Value(0.0));
  EXPECT_EQ(d["inf"], Value(0.0));
  // Negative zero compares equal to 0.0, so the sign bit has to show that it was replaced.
  EXPECT_FALSE(std::signbit(d["negzero"].float_raw()));
  EXPECT_EQ(d["tenth"], Value(0.1));
  EXPECT_EQ(d["int"], Value(3));
  EXPECT_TRUE(std::isnan(d["nested"]["x"].float_raw()));  // nested documents are not visited
}
