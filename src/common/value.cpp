/*
 * Implements the dynamic value with its ids and times. A value is a kind tag plus a variant, and
 * several kinds share one stored type, so the tag alone tells Int8 from Int64. Plain reads answer
 * a wrong kind with an empty result, while as_doc, as_list and set throw a Fault. Missing members
 * and elements read as one shared null, which lets lookups be chained without checks.
 */
#include "common/value.hpp"

#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <ctime>

namespace common {

// There is no default case, so compilers can warn when a new Kind has no name here.
std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Text:
      return "string";
    case Kind::Int:
      return "int";
    case Kind::Int8:
      return "int8";
    case Kind::Int16:
      return "int16";
    case Kind::Int32:
      return "int32";
    case Kind::Int64:
      return "int64";
    case Kind::Uint:
      return "uint";
    case Kind::Uint8:
      return "uint8";
    case Kind::Uint16:
      return "uint16";
    case Kind::Uint32:
      return "uint32";
    case Kind::Uint64:
      return "uint64";
    case Kind::Float32:
      return "float32";
    case Kind::Float64:
      return "float64";
    case Kind::BigInt:
      return "big.Int";
    case Kind::BigFloat:
      return "big.Float";
    case Kind::Doc:
      return "document";
    case Kind::DocRef:
      return "*document";
    case Kind::List:
      return "list";
    case Kind::ObjectId:
      return "ObjectId";
    case Kind::Time:
      return "time";
    case Kind::TimeRef:
      return "*time";
  }
  return "unknown";
}

// The high half of each byte comes first: 0x4f becomes "4f".
std::string ObjectId::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(24, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

bool ObjectId::IsZero() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// The length check comes first because the loop indexes all 24 characters; digits of either case
// are accepted.
std::optional<ObjectId> ObjectId::FromHex(std::string_view hex) {
  if (hex.size() != 24) return std::nullopt;
  ObjectId id;
  for (std::size_t i = 0; i < 12; ++i) {
    const int hi = HexDigit(hex[2 * i]);
    const int lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

ObjectId ObjectId::Generate() {
  // The random part is drawn once per process, as drivers do; the counter keeps ids unique.
  static const std::array<std::uint8_t, 8> seed = [] {
    std::array<std::uint8_t, 8> s{};
    // If the system gives no random bytes, the clock's ticks fill the seed, lowest byte first.
    if (getrandom(s.data(), s.size(), 0) != static_cast<ssize_t>(s.size())) {
      const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
      for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(t >> (8 * i));
    }
    return s;
  }();
  // Seed bytes 0 to 4 go into each id and bytes 5 to 7 set the counter's start, so `seed` has to
  // be initialised before this line.
  static std::atomic<std::uint32_t> counter{static_cast<std::uint32_t>(seed[5]) << 16 |
                                            static_cast<std::uint32_t>(seed[6]) << 8 | seed[7]};
  ObjectId id;
  const auto secs = static_cast<std::uint32_t>(std::time(nullptr));
  // Relaxed order is enough: threads need only distinct numbers, and no other data depends on this
  // step.
  const std::uint32_t n = counter.fetch_add(1, std::memory_order_relaxed);
  // Seconds go highest byte first, so ids sort by creation second. Only the low 24 bits of the
  // counter are kept, so it repeats after 16,777,216 ids.
  id.bytes = {static_cast<std::uint8_t>(secs >> 24),
              static_cast<std::uint8_t>(secs >> 16),
              static_cast<std::uint8_t>(secs >> 8),
              static_cast<std::uint8_t>(secs),
              seed[0],
              seed[1],
              seed[2],
              seed[3],
              seed[4],
              static_cast<std::uint8_t>(n >> 16),
              static_cast<std::uint8_t>(n >> 8),
              static_cast<std::uint8_t>(n)};
  return id;
}

Time Time::Now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  Time t;
  // 1,500,000,000 ns splits into 1 second and 500,000,000 nanos.
  t.seconds = ns / 1'000'000'000;
  t.nanos = static_cast<std::int32_t>(ns % 1'000'000'000);
  const std::time_t s = static_cast<std::time_t>(t.seconds);
  std::tm local{};
  localtime_r(&s, &local);
  // This is the offset in force at that moment, daylight saving included.
  t.offset = static_cast<std::int32_t>(local.tm_gmtoff);
  return t;
}

// Built on first use, so it also works during the start-up of other static objects; callers may
// hold the reference.
const Value& NullValue() {
  static const Value null;
  return null;
}

// The view points into this value, so it must not outlive the value or a change to it.
std::string_view Value::str() const {
  if (const auto* s = std::get_if<std::string>(&data_)) return *s;
  return {};
}

std::optional<bool> Value::boolean() const {
  if (const auto* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::int64_t Value::int_raw() const {
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  return 0;
}

std::uint64_t Value::uint_raw() const {
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
  return 0;
}

double Value::float_raw() const {
  if (const auto* d = std::get_if<double>(&data_)) return *d;
  return 0;
}

// A null reference gives nullptr just as a non-document does, so is_doc, has and the lookups treat
// both alike.
const Document* Value::doc() const {
  if (const auto* d = std::get_if<Document>(&data_)) return d;
  if (const auto* p = std::get_if<DocPtr>(&data_)) return p->get();
  return nullptr;
}

// Through a DocRef this is the shared document, so a change shows in every value that refers to
// it.
Document* Value::doc() {
  if (auto* d = std::get_if<Document>(&data_)) return d;
  if (auto* p = std::get_if<DocPtr>(&data_)) return p->get();
  return nullptr;
}

DocPtr Value::docref() const {
  if (const auto* p = std::get_if<DocPtr>(&data_)) return *p;
  return nullptr;
}

// Reading never inserts a member: v["a"]["b"] on a value without "a" looks up "b" in the shared
// null and gives null again.
const Value& Value::operator[](std::string_view key) const {
  if (const Document* d = doc()) {
    if (auto it = d->find(key); it != d->end()) return it->second;
  }
  return NullValue();
}

const Value& Value::at(std::size_t i) const {
  if (const List* l = list(); l && i < l->size()) return (*l)[i];
  return NullValue();
}

// Tells a member that is present but null from a missing one, which operator[] cannot.
bool Value::has(std::string_view key) const {
  const Document* d = doc();
  return d && d->find(key) != d->end();
}

// A null DocRef faults too, with "*document" as the kind in the message.
Document& Value::as_doc() {
  if (Document* d = doc()) return *d;
  throw Fault("interface conversion: value is " + std::string(KindName(kind_)) +
              ", not a document");
}

const Document& Value::as_doc() const {
  if (const Document* d = doc()) return *d;
  throw Fault("interface conversion: value is " + std::string(KindName(kind_)) +
              ", not a document");
}

List& Value::as_list() {
  if (List* l = list()) return *l;
  throw Fault("interface conversion: value is " + std::string(KindName(kind_)) + ", not a list");
}

// Adds the member or replaces an existing one and returns the stored value. Null is not turned
// into a document first; it faults.
Value& Value::set(std::string key, Value v) {
  if (Document* d = doc()) return (*d)[std::move(key)] = std::move(v);
  throw Fault("assignment to entry in nil map");
}

bool operator==(const Value& a, const Value& b) {
  // Kinds must match before contents count: Int 1 and Int64 1 differ although both store the same
  // integer.
  if (a.kind_ != b.kind_) return false;
  // The variant would compare the pointers, so references are followed here: two separate
  // documents with equal members are equal, and a null reference equals only another null one.
  if (a.kind_ == Kind::DocRef) {
    const Document* da = a.doc();
    const Document* db = b.doc();
    if (!da || !db) return da == db;
    return *da == *db;
  }
  // Documents and lists come back to this operator for their members; big numbers compare as text,
  // so "1.0" and "1.00" differ.
  return a.data_ == b.data_;
}

}  // namespace common
