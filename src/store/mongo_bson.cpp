/*
 * Converts documents to BSON and back by walking them recursively. Outward, AppendValue writes one
 * keyed value and reaches nested ones through AppendDocument and AppendList; a refused libbson
 * append becomes a fault in Check. Inward, ReadValue turns the element under the iterator into a
 * value and recurses through ReadDocument and ReadList. The round trip is not exact: BSON types
 * without a counterpart come back as text, integers, ids or null, and big numbers are written as
 * text.
 */
#include "store/mongo_bson.hpp"

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

namespace store {

using common::Document;
using common::Kind;
using common::List;
using common::Value;

namespace {

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

int KeyLength(std::string_view key) {
  // BSON ends a key at its first NUL, so a key containing one would be stored shortened. The size
  // test protects the cast to int below.
  if (key.find('\0') != std::string_view::npos || key.size() > kInt32Max) {
    throw common::Fault("mgo: a document key holds a NUL byte");
  }
  return static_cast<int>(key.size());
}

void Check(bool appended) {
  if (!appended) throw common::Fault("mgo: document exceeds the BSON size limit");
}

void AppendDocument(bson_t* out, const Document& doc) {
  for (const auto& [key, value] : doc) AppendValue(out, key, value);
}

void AppendList(bson_t* out, std::string_view key, const List& list) {
  // The child writes into the parent's buffer, so nothing else may be appended to out until the
  // array is ended. The same goes for nested documents.
  bson_t child;
  Check(bson_append_array_begin(out, key.data(), KeyLength(key), &child));
  char buf[16];
  for (std::size_t i = 0; i < list.size(); ++i) {
    const char* index = nullptr;
    // BSON arrays are keyed by decimal position: "0", "1" and so on. libbson may point index at a
    // constant of its own instead of filling buf, so index is the one to read.
    const std::size_t len =
        bson_uint32_to_string(static_cast<std::uint32_t>(i), &index, buf, sizeof buf);
    AppendValue(&child, std::string_view(index, len), list[i]);
  }
  Check(bson_append_array_end(out, &child));
}

void AppendTime(bson_t* out, std::string_view key, const common::Time& t) {
  // Precision below a millisecond is lost. With nanos never negative this also works before 1970:
  // seconds -2 and nanos 500,000,000 give -1500.
  const std::int64_t ms = t.seconds * 1000 + t.nanos / 1'000'000;
  Check(bson_append_date_time(out, key.data(), KeyLength(key), ms));
}

void AppendInt(bson_t* out, std::string_view key, std::int64_t i, bool may_narrow) {
  const int len = KeyLength(key);
  // A plain Int takes the smallest fitting type: 5 is stored as int32, 3,000,000,000 as int64.
  if (may_narrow && i >= kInt32Min && i <= kInt32Max) {
    Check(bson_append_int32(out, key.data(), len, static_cast<std::int32_t>(i)));
  } else {
    Check(bson_append_int64(out, key.data(), len, i));
  }
}

common::Time TimeOfMillis(std::int64_t ms) {
  common::Time t;
  t.seconds = ms / 1000;
  // C++ division rounds towards zero: -1500 gives -1 second and a rest of -500, corrected below to
  // -2 seconds and 500 ms.
  std::int64_t rest = ms % 1000;
  if (rest < 0) {  // floor, so that nanos stay within [0, 1e9)
    rest += 1000;
    --t.seconds;
  }
  t.nanos = static_cast<std::int32_t>(rest * 1'000'000);
  const std::time_t s = static_cast<std::time_t>(t.seconds);
  std::tm local{};
  // BSON dates carry no zone, so the offset is that of the process's local zone at this very
  // moment in time.
  if (localtime_r(&s, &local)) t.offset = static_cast<std::int32_t>(local.tm_gmtoff);
  return t;
}

Value ReadValue(const bson_iter_t& it);

Document ReadDocument(bson_iter_t& child) {
  Document doc;
  while (bson_iter_next(&child)) {
    // When a key occurs twice, the later value wins.
    doc.insert_or_assign(std::string(bson_iter_key(&child), bson_iter_key_len(&child)),
                         ReadValue(child));
  }
  return doc;
}

List ReadList(bson_iter_t& child) {
  List list;
  while (bson_iter_next(&child)) list.push_back(ReadValue(child));
  return list;
}

Value ReadValue(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE:
      return Value::Float64(bson_iter_double(&it));
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL:
    case BSON_TYPE_CODE: {
      std::uint32_t len = 0;
      const char* s = bson_iter_type(&it) == BSON_TYPE_UTF8     ? bson_iter_utf8(&it, &len)
                      : bson_iter_type(&it) == BSON_TYPE_SYMBOL ? bson_iter_symbol(&it, &len)
                                                                : bson_iter_code(&it, &len);
      // Built from pointer and length, so text with embedded NULs survives; a null pointer gives
      // empty text.
      return Value(std::string(s ? s : "", s ? len : 0));
    }
    case BSON_TYPE_CODEWSCOPE: {
      std::uint32_t len = 0;
      std::uint32_t scope_len = 0;
      const std::uint8_t* scope = nullptr;
      const char* s = bson_iter_codewscope(&it, &len, &scope_len, &scope);
      // Only the code is kept; its scope document is dropped.
      return Value(std::string(s ? s : "", s ? len : 0));
    }
    case BSON_TYPE_DOCUMENT: {
      bson_iter_t child;
      if (!bson_iter_recurse(&it, &child)) return Value(Document{});
      return Value(ReadDocument(child));
    }
    case BSON_TYPE_ARRAY: {
      bson_iter_t child;
      if (!bson_iter_recurse(&it, &child)) return Value(List{});
      return Value(ReadList(child));
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      std::uint32_t len = 0;
      const std::uint8_t* data = nullptr;
      bson_iter_binary(&it, &subtype, &len, &data);
      // The subtype is dropped and the bytes become text, so writing this value back produces a
      // string, not binary.
      return Value(std::string(reinterpret_cast<const char*>(data), data ? len : 0));
    }
    case BSON_TYPE_OID: {
      common::ObjectId id;
      std::copy_n(bson_iter_oid(&it)->bytes, 12, id.bytes.begin());
      return Value(id);
    }
    case BSON_TYPE_DBPOINTER: {
      std::uint32_t len = 0;
      const char* coll = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(&it, &len, &coll, &oid);
      common::ObjectId id;
      if (oid) std::copy_n(oid->bytes, 12, id.bytes.begin());
      return Value(id);
    }
    case BSON_TYPE_BOOL:
      return Value(bson_iter_bool(&it));
    case BSON_TYPE_DATE_TIME:
      return Value(TimeOfMillis(bson_iter_date_time(&it)));
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(&it, &options);
      // Pattern "ab" with option "i" becomes the text "/ab/i".
      return Value("/" + std::string(pattern ? pattern : "") + "/" + (options ? options : ""));
    }
    case BSON_TYPE_INT32:
      return Value::Int32(bson_iter_int32(&it));
    case BSON_TYPE_INT64:
      return Value::Int64(bson_iter_int64(&it));
    case BSON_TYPE_TIMESTAMP: {
      std::uint32_t t = 0;
      std::uint32_t i = 0;
      bson_iter_timestamp(&it, &t, &i);
      // Seconds go in the upper 32 bits and the increment in the lower, so values sort by time: 1
      // and 2 give 4294967298.
      return Value::Int64(static_cast<std::int64_t>(std::uint64_t{t} << 32 | i));
    }
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(&it, &dec);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, text);
      // Kept as decimal text, since a double could not hold all 34 digits.
      return Value::BigFloat(text);
    }
    case BSON_TYPE_EOD:
    case BSON_TYPE_UNDEFINED:
    case BSON_TYPE_NULL:
    case BSON_TYPE_MAXKEY:
    case BSON_TYPE_MINKEY:
      return Value();
  }
  return Value();
}

}  // namespace

Bson ToBson(const Document& doc) {
  Bson out = NewBson();
  AppendDocument(out.get(), doc);
  return out;
}

void AppendValue(bson_t* out, std::string_view key, const Value& v) {
  const int len = KeyLength(key);
  switch (v.kind()) {
    case Kind::Null:
      Check(bson_append_null(out, key.data(), len));
      return;
    case Kind::Bool:
      Check(bson_append_bool(out, key.data(), len, *v.boolean()));
      return;
    case Kind::Text:
    case Kind::BigInt:
    case Kind::BigFloat: {
      // Big numbers are stored as their text, which keeps every digit but makes them strings in
      // the database.
      const std::string_view s = v.str();
      if (s.size() > kInt32Max) Check(false);
      Check(bson_append_utf8(out, key.data(), len, s.data(), static_cast<int>(s.size())));
      return;
    }
    case Kind::Int:
      AppendInt(out, key, v.int_raw(), true);
      return;
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
      Check(bson_append_int32(out, key.data(), len, static_cast<std::int32_t>(v.int_raw())));
      return;
    case Kind::Int64:
      Check(bson_append_int64(out, key.data(), len, v.int_raw()));
      return;
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64: {
      const std::uint64_t u = v.uint_raw();
      // BSON integers are signed, so a value above 9223372036854775807 is refused instead of
      // wrapping to a negative one. Smaller unsigned values stay int64, even when int32 would do.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw common::Fault("mgo: " + std::to_string(u) + " overflows int64");
      }
      Check(bson_append_int64(out, key.data(), len, static_cast<std::int64_t>(u)));
      return;
    }
    case Kind::Float32:
    case Kind::Float64:
      Check(bson_append_double(out, key.data(), len, v.float_raw()));
      return;
    case Kind::Doc:
    case Kind::DocRef: {
      const Document* d = v.doc();
      // A reference to no document is stored as null, not as an empty document.
      if (!d) {
        Check(bson_append_null(out, key.data(), len));
        return;
      }
      bson_t child;
      Check(bson_append_document_begin(out, key.data(), len, &child));
      AppendDocument(&child, *d);
      Check(bson_append_document_end(out, &child));
      return;
    }
    case Kind::List:
      AppendList(out, key, *v.list());
      return;
    case Kind::ObjectId: {
      bson_oid_t oid;
      std::copy_n(v.oid()->bytes.begin(), 12, oid.bytes);
      Check(bson_append_oid(out, key.data(), len, &oid));
      return;
    }
    case Kind::Time:
    case Kind::TimeRef:
      AppendTime(out, key, *v.time());
      return;
  }
}

Document FromBson(const bson_t& doc) {
  bson_iter_t it;
  // Data libbson cannot start to iterate gives an empty document, without a fault.
  if (!bson_iter_init(&it, &doc)) return {};
  return ReadDocument(it);
}

}  // namespace store
