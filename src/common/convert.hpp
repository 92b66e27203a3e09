// Conversions through which all code turns dynamic values into text, numbers and documents.
// None of them fails: unsupported kinds and unreadable text give the documented default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"

namespace common {

// Text unchanged; every other kind, null included, gives "".
std::string ObjToString(const Value& v);

// Signed integers: the value; floats: truncated toward zero; text and the big kinds: read as a
// decimal integer (0 when unreadable, the nearest limit when out of range); other kinds: def.
std::int64_t IntAllDef(const Value& v, std::int64_t def);
inline std::int64_t IntAll(const Value& v) {
  return IntAllDef(v, 0);
}
std::int64_t Int64All(const Value& v);

// Floats: the value; all integers: converted; text and the big kinds: read as a float
// (decimal, exponent, hexadecimal-with-p, infinity and NaN words); other kinds: 0.
double Float64All(const Value& v);

// A reference to a document (a Value of kind DocRef). Text has every apostrophe turned into a
// double quotation mark and is parsed into a new document (empty unless it is a JSON object; the
// text null gives no document). A document gives a reference to that very document; a reference
// stays itself; every other kind gives a reference to no document, which reads as empty and
// faults when written.
Value ObjToMap(Value& v);
Value ObjToMap(const Value& v);  // a document is copied: a const value cannot be shared writably

// Each element, which must be text (a fault otherwise); no list gives nothing.
std::optional<std::vector<std::string>> ObjArrToStringArr(const Value& list);

// Decimal integer text as the conversions read it: optional sign, digits only, saturating.
std::optional<std::int64_t> ParseDecimalInt(std::string_view s);
// Float text as the conversions read it; nothing when it is not a number.
std::optional<double> ParseFloatText(std::string_view s);

// n letters from the OS random source by rejection; capitals only when upper is true.
std::string GetLetterRandom(int n, bool upper = false);

// A short size text in B, KB, MB or GB.
std::string ConvertFileSize(std::int64_t bytes);

// Content fingerprint: SHA-256 of the text with tags, white space and punctuation removed.
std::string Sha(std::string_view text);
// The two removal steps of Sha without the digest.
std::string FilterDetail(std::string_view text);
// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string HexText(std::string_view text);
// 0..15: picks a cache database from a text.
int HexToBigIntMod(std::string_view text);

// Rewrites the top-level 64-bit floats of the document as the float that their shortest decimal
// text reads back as: finite values stay, NaN and the infinities become 0, -0 becomes 0.
void FormatNumber(Document& doc);

}  // namespace common
