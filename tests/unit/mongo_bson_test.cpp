/*
 * Checks the conversion between common values and BSON documents in both directions. The first two
 * tests send a value through RoundTrip, which writes it with ToBson and reads it back with
 * FromBson, and compare the result with an expected value given apart from the input, because
 * writing may change the kind. The third covers input that must throw rather than be stored
 * altered. The last builds a document with libbson itself, to reach stored types that the round
 * trips do not produce.
 */
#include <cstdint>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "common/value.hpp"
#include "store/mongo_bson.hpp"

using common::Document;
using common::Kind;
using common::List;
using common::Value;

namespace {

// A document is the unit of conversion, so the value travels under the key "v" and is looked up by
// it afterwards. The local b keeps the written document alive while FromBson reads it.
Value RoundTrip(const Value& v) {
  const store::Bson b = store::ToBson(Document{{"v", v}});
  return Value(store::FromBson(*b.get()))["v"];
}

common::Time At(std::int64_t seconds, std::int32_t nanos) {
  common::Time t;
  t.seconds = seconds;
  t.nanos = nanos;
  return t;
}

}  // namespace

TEST(MongoBson, KindsWrittenAndReadBack) {
  const auto oid = *common::ObjectId::FromHex("5f1e2d3c4b5a69788796a5b4");
  // 2^40 does not fit in 32 bits, so Value::Int must come back as Int64 here, while -5 narrows to
  // Int32.
  const std::int64_t big = std::int64_t{1} << 40;
  // 2^63 - 1 is the largest unsigned value that still fits a BSON int64; the refusal test uses the
  // next one.
  const std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    Value in;
    Value out;
  };
  const Case cases[] = {
      {"null", Value(), Value()},
      {"bool", Value(true), Value(true)},
      {"text", Value("ü"), Value("ü")},
      {"int narrows", Value::Int(-5), Value::Int32(-5)},
      {"int too wide", Value::Int(big), Value::Int64(big)},
      {"int8", Value::Int8(-3), Value::Int32(-3)},
      {"int16", Value::Int16(300), Value::Int32(300)},
      {"int32", Value::Int32(-70000), Value::Int32(-70000)},
      {"int64 stays wide", Value::Int64(5), Value::Int64(5)},
      {"uint8", Value::Uint8(7), Value::Int64(7)},
      {"uint32", Value::Uint32(4000000000u), Value::Int64(4000000000)},
      {"uint64 at int64 max", Value::Uint64(int64_max), Value::Int64(int64_max)},
      {"float32", Value::Float32(1.5f), Value::Float64(1.5)},
      {"float64", Value(0.1), Value(0.1)},
      {"bigint as text", Value::BigInt("123456789012345678901234567890"),
       Value("123456789012345678901234567890")},
      {"bigfloat as text", Value::BigFloat("1.25e400"), Value("1.25e400")},
      {"object id", Value(oid), Value(oid)},
      {"document", Value(Document{{"b", Value(1)}, {"a", Value(List{Value("x")})}}),
       Value(Document{{"a", Value(List{Value("x")})}, {"b", Value::Int32(1)}})},
      {"reference", Value(std::make_shared<Document>(Document{{"k", Value("v")}})),
       Value(Document{{"k", Value("v")}})},
      {"reference to nothing", Value(common::DocPtr()), Value()},
      {"list", Value(List{Value(1), Value(List{Value()}), Value(Document{})}),
       Value(List{Value::Int32(1), Value(List{Value()}), Value(Document{})})},
  };
  for (const auto& c : cases) {
    const Value got = RoundTrip(c.in);
    EXPECT_EQ(got, c.out) << c.name;
    // The kind is compared on its own, so a result of the right value but the wrong width fails
    // whatever equality makes of widths.
    EXPECT_EQ(got.kind(), c.out.kind()) << c.name;
  }
}

TEST(MongoBson, TimesKeepMilliseconds) {
  struct Case {
    common::Time in;
    std::int64_t seconds;
    std::int32_t nanos;
  };
  // BSON dates count whole milliseconds: 123456789 ns is cut to 123 ms and reads back as 123000000
  // ns. The pair -2 s and 500000000 ns is stored as -1500 ms; dividing that with truncation would
  // give -1 s and negative nanos.
  const Case cases[] = {
      {At(1700000000, 123456789), 1700000000, 123000000},
      {At(-2, 500000000), -2, 500000000},  // -1.5 s: floor keeps nanos positive
      {At(0, 0), 0, 0},
  };
  for (const auto& c : cases) {
    for (const Value& in : {Value(c.in), Value::TimeRef(c.in)}) {
      const Value got = RoundTrip(in);
      ASSERT_TRUE(got.is(Kind::Time));
      EXPECT_EQ(got.time()->seconds, c.seconds);
      EXPECT_EQ(got.time()->nanos, c.nanos);
    }
  }
}

TEST(MongoBson, RefusesWhatBsonCannotCarry) {
  // 2^63 is one past the int64 range; a plain cast would store it as a negative number.
  EXPECT_THROW(store::ToBson(Document{{"v", Value::Uint64(std::uint64_t{1} << 63)}}),
               common::Fault);
  // The explicit length 3 keeps the zero byte inside the key. BSON keys end at their first zero
  // byte, so this one would otherwise be stored as "a".
  EXPECT_THROW(store::ToBson(Document{{std::string("a\0b", 3), Value(1)}}), common::Fault);
  // The same range rule has to hold for a value inside a nested document.
  EXPECT_THROW(store::ToBson(Document{{"d", Value(Document{{"v", Value::Uint(~0ull)}})}}),
               common::Fault);
}

TEST(MongoBson, OtherStoredTypesRead) {
  bson_t* b = bson_new();
  bson_decimal128_t dec;
  bson_decimal128_from_string("1.50", &dec);
  BSON_APPEND_DECIMAL128(b, "dec", &dec);
  BSON_APPEND_TIMESTAMP(b, "ts", 5, 7);
  const std::uint8_t bytes[] = {'h', 'i'};
  BSON_APPEND_BINARY(b, "bin", BSON_SUBTYPE_BINARY, bytes, 2);
  BSON_APPEND_REGEX(b, "re", "^a", "i");
  BSON_APPEND_MINKEY(b, "min");
  BSON_APPEND_UNDEFINED(b, "undef");
  BSON_APPEND_CODE(b, "code", "f()");
  BSON_APPEND_INT32(b, "dup", 1);
  BSON_APPEND_INT32(b, "dup", 2);
  // The document is destroyed before the checks, so the value read from it must not point into its
  // memory.
  const Value got(store::FromBson(*b));
  bson_destroy(b);
  EXPECT_EQ(got["dec"], Value::BigFloat("1.50"));
  // The seconds go in the upper 32 bits and the increment in the lower: 5 * 2^32 + 7 =
  // 21474836487.
  EXPECT_EQ(got["ts"], Value::Int64(std::int64_t{5} << 32 | 7));
  EXPECT_EQ(got["bin"], Value("hi"));
  EXPECT_EQ(got["re"], Value("/^a/i"));
  // The key's presence is checked as well, so a field that was left out cannot pass for one read
  // as null.
  EXPECT_TRUE(got.has("min") && got["min"].is_null());
  EXPECT_TRUE(got.has("undef") && got["undef"].is_null());
  EXPECT_EQ(got["code"], Value("f()"));
  EXPECT_EQ(got["dup"], Value::Int32(2));  // the last of duplicate keys wins
}
