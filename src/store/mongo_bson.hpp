// Conversion between dynamic values and BSON, the document store's wire form.
//
// Writing (value -> BSON):
//   null -> null; boolean -> bool; text -> string;
//   Int (the machine integer) -> int32 when it fits, else int64 (what the Go driver did with int);
//   Int8, Int16, Int32 -> int32; Int64 -> int64, so `i_`/`l_` fields written as 64-bit stay 64-bit;
//   every unsigned kind -> int64 when it fits; beyond that the value cannot be stored (a Fault);
//   Float32, Float64 -> double;
//   BigInt, BigFloat -> string of their decimal text: exact, readable by every conversion
//     (IntAll, Float64All read text as they read the big kinds), and the test store has no
//     decimal128;
//   document, reference to a document -> embedded document (a reference to no document -> null);
//   list -> array; object id -> ObjectId; time, reference to a time -> datetime (milliseconds).
//
// Reading (BSON -> value) keeps the stored kind:
//   int32 -> Int32; int64 -> Int64; double -> Float64; string -> Text; bool -> Bool;
//   null, undefined, minKey, maxKey -> null; ObjectId -> ObjectId; datetime -> Time (in the local
//   zone); embedded document -> Doc (keys sorted: member order is not kept); array -> List;
//   decimal128 -> BigFloat (its text); timestamp -> Int64 (seconds << 32 | increment);
//   binary -> Text of its bytes; regular expression -> Text "/pattern/options";
//   JavaScript code and symbol -> Text; DBPointer -> its ObjectId.
#pragma once

#include <string_view>
#include <utility>

#include <bson/bson.h>

#include "common/value.hpp"

namespace store {

// An owned BSON document. (Not a unique_ptr: bson_t's alignment attribute does not survive
// being a template argument.)
class Bson {
 public:
  Bson() : b_(bson_new()) {}
  Bson(Bson&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Bson& operator=(Bson&& o) noexcept {
    if (this != &o) {
      if (b_) bson_destroy(b_);
      b_ = std::exchange(o.b_, nullptr);
    }
    return *this;
  }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;
  ~Bson() {
    if (b_) bson_destroy(b_);
  }
  bson_t* get() const { return b_; }

 private:
  bson_t* b_;
};

// A new, empty BSON document.
inline Bson NewBson() {
  return Bson();
}

// Raises common::Fault for what BSON cannot carry (an unsigned integer beyond int64, a key with
// a NUL byte, a document beyond the BSON size limit).
Bson ToBson(const common::Document& doc);
void AppendValue(bson_t* out, std::string_view key, const common::Value& v);

common::Document FromBson(const bson_t& doc);

}  // namespace store
