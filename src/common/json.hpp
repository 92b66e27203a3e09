// JSON reading and writing for dynamic values.
//
// Reading: objects become documents, arrays lists, every number a 64-bit float; invalid UTF-8
// inside strings becomes U+FFFD; the last of duplicate keys wins.
//
// Writing: object keys in ascending byte order; "<", ">" and "&" as \u003c \u003e \u0026,
// U+2028/U+2029 escaped, control characters as \n-style or \u00XX escapes; integers as integers;
// floats in the shortest form that reads back (plain decimal when 1e-6 <= |x| < 1e21, exponent
// form otherwise, as "1e+21" and "1e-7"); object ids as their 24-hex text; times as RFC 3339 text
// with nanoseconds. NaN and the infinities cannot be written: encoding fails with an error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace common {

// Nothing when the text is not one JSON value (with optional surrounding white space).
std::optional<Value> ParseJson(std::string_view text);

enum class JsonStyle {
  Indented,  // replies to pages: every nested level indented by two blanks, no final newline
  Compact,   // datagram payloads: no spaces or line breaks at all
};

struct JsonEncoded {
  std::string text;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

JsonEncoded EncodeJson(const Value& v, JsonStyle style = JsonStyle::Indented);

// For callers that know the value holds no NaN or infinity (the text is "null" otherwise).
std::string ToJson(const Value& v, JsonStyle style = JsonStyle::Indented);

// Appends s as a quoted JSON string with the escapes above.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace common
