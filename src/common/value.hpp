// The dynamic value: what settings, stored documents, JSON and form values are made of.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/fault.hpp"

namespace common {

class Value;

// Keys stay in ascending byte order, which is also the order every JSON reply needs.
using Document = std::map<std::string, Value, std::less<>>;
using List = std::vector<Value>;

enum class Kind : std::uint8_t {
  Null,
  Bool,
  Text,
  Int,  // the machine integer; kept apart from Int64 because some conversions refuse it
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  BigInt,    // arbitrary-precision integer, held as its decimal text
  BigFloat,  // arbitrary-precision float, held as its decimal text
  Doc,
  DocRef,  // shared reference to a document; null when it refers to no document
  List,
  ObjectId,
  Time,     // a date-time as the document store returns it
  TimeRef,  // a reference to a time value, carrying its own zone
};

std::string_view KindName(Kind k);

// 12-byte document id, written as 24 lower-case hexadecimal digits.
struct ObjectId {
  std::array<std::uint8_t, 12> bytes{};

  std::string Hex() const;
  bool IsZero() const;
  // Text that is not 24 hexadecimal digits gives nothing.
  static std::optional<ObjectId> FromHex(std::string_view hex);
  // A fresh id: 4 bytes of seconds, 5 random bytes, a 3-byte counter.
  static ObjectId Generate();
  friend bool operator==(const ObjectId&, const ObjectId&) = default;
  friend auto operator<=>(const ObjectId&, const ObjectId&) = default;
};

// A point in time with the zone it is shown in (seconds east of UTC).
struct Time {
  std::int64_t seconds = 0;  // since 1970-01-01 00:00:00 UTC
  std::int32_t nanos = 0;
  std::int32_t offset = 0;

  static Time Now();  // in the process's local zone
  friend bool operator==(const Time&, const Time&) = default;
};

using DocPtr = std::shared_ptr<Document>;

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  template <class T>
  Value(T*) = delete;  // keeps pointers from turning into booleans
  Value(bool b) : kind_(Kind::Bool), data_(b) {}
  Value(const char* s) : kind_(Kind::Text), data_(std::string(s)) {}
  Value(std::string s) : kind_(Kind::Text), data_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::Text), data_(std::string(s)) {}
  Value(int i) : kind_(Kind::Int), data_(std::int64_t{i}) {}
  Value(long i) : kind_(Kind::Int64), data_(std::int64_t{i}) {}
  Value(long long i) : kind_(Kind::Int64), data_(std::int64_t{i}) {}
  Value(unsigned long u) : kind_(Kind::Uint64), data_(std::uint64_t{u}) {}
  Value(double d) : kind_(Kind::Float64), data_(d) {}
  Value(Document d) : kind_(Kind::Doc), data_(std::move(d)) {}
  Value(DocPtr p) : kind_(Kind::DocRef), data_(std::move(p)) {}
  Value(List l) : kind_(Kind::List), data_(std::move(l)) {}
  Value(ObjectId id) : kind_(Kind::ObjectId), data_(id) {}
  Value(Time t) : kind_(Kind::Time), data_(t) {}

  // Explicit widths, for values whose kind a rule tells apart.
  static Value Int(std::int64_t i) { return Value(Kind::Int, i); }
  static Value Int8(std::int8_t i) { return Value(Kind::Int8, std::int64_t{i}); }
  static Value Int16(std::int16_t i) { return Value(Kind::Int16, std::int64_t{i}); }
  static Value Int32(std::int32_t i) { return Value(Kind::Int32, std::int64_t{i}); }
  static Value Int64(std::int64_t i) { return Value(Kind::Int64, i); }
  static Value Uint(std::uint64_t u) { return Value(Kind::Uint, u); }
  static Value Uint8(std::uint8_t u) { return Value(Kind::Uint8, std::uint64_t{u}); }
  static Value Uint16(std::uint16_t u) { return Value(Kind::Uint16, std::uint64_t{u}); }
  static Value Uint32(std::uint32_t u) { return Value(Kind::Uint32, std::uint64_t{u}); }
  static Value Uint64(std::uint64_t u) { return Value(Kind::Uint64, u); }
  static Value Float32(float f) { return Value(Kind::Float32, static_cast<double>(f)); }
  static Value Float64(double d) { return Value(Kind::Float64, d); }
  static Value BigInt(std::string text) { return Value(Kind::BigInt, std::move(text)); }
  static Value BigFloat(std::string text) { return Value(Kind::BigFloat, std::move(text)); }
  static Value TimeRef(Time t) { return Value(Kind::TimeRef, t); }
  static Value NewDoc() { return Value(Document{}); }
  static Value NewList() { return Value(List{}); }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_text() const { return kind_ == Kind::Text; }
  bool is_signed() const { return kind_ >= Kind::Int && kind_ <= Kind::Int64; }
  bool is_unsigned() const { return kind_ >= Kind::Uint && kind_ <= Kind::Uint64; }
  bool is_float() const { return kind_ == Kind::Float32 || kind_ == Kind::Float64; }
  bool is_big() const { return kind_ == Kind::BigInt || kind_ == Kind::BigFloat; }
  bool is_number() const { return is_signed() || is_unsigned() || is_float() || is_big(); }
  // A document held directly or through a non-null reference.
  bool is_doc() const { return doc() != nullptr; }

  // Cheap, never-failing reads: the wrong kind gives the empty answer.
  std::string_view str() const;  // text (also the digits of the big kinds), else ""
  const std::string* text() const { return std::get_if<std::string>(&data_); }
  std::optional<bool> boolean() const;
  std::int64_t int_raw() const;    // the stored signed integer, 0 for other kinds
  std::uint64_t uint_raw() const;  // the stored unsigned integer, 0 for other kinds
  double float_raw() const;        // the stored float, 0 for other kinds
  const Document* doc() const;
  Document* doc();
  const List* list() const { return std::get_if<List>(&data_); }
  List* list() { return std::get_if<List>(&data_); }
  const ObjectId* oid() const { return std::get_if<ObjectId>(&data_); }
  const Time* time() const { return std::get_if<Time>(&data_); }
  DocPtr docref() const;  // the reference of a DocRef value (possibly null), else null

  // Member of a document; null (a shared empty value) when absent or not a document.
  const Value& operator[](std::string_view key) const;
  // Element of a list; null when out of range or not a list.
  const Value& at(std::size_t i) const;
  bool has(std::string_view key) const;

  // Taking a value as a document when it is none is a fault, as in the original service code.
  Document& as_doc();
  const Document& as_doc() const;
  List& as_list();
  // Writes a member; a value that is not a document faults.
  Value& set(std::string key, Value v);

  friend bool operator==(const Value& a, const Value& b);

 private:
  using Data = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
                            Document, DocPtr, List, ObjectId, Time>;
  Value(Kind k, Data d) : kind_(k), data_(std::move(d)) {}

  Kind kind_ = Kind::Null;
  Data data_;
};

// The value every missing member reads as.
const Value& NullValue();

}  // namespace common
