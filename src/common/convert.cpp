/*
 * Turns dynamic values into text, numbers and documents, and derives fingerprints, random letters
 * and size texts. The number readers go by the value's kind and hand text to ParseDecimalInt or
 * ParseFloatText. ObjToMap gives a document reference that shares or copies a plain document
 * according to the overload. Sha filters with FilterDetail and hashes with HexText, from which
 * HexToBigIntMod also takes its digit.
 */
#include "common/convert.hpp"

#include <openssl/sha.h>
#include <re2/re2.h>
#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/json.hpp"

namespace common {

std::string ObjToString(const Value& v) {
  return v.is_text() ? std::string(v.str()) : std::string();
}

std::optional<std::int64_t> ParseDecimalInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the lowest limit is reachable.
  std::int64_t acc = 0;
  bool overflow = false;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // After an overflow the loop goes on only to check the remaining characters, so an overlong
    // number followed by a letter is unreadable, not saturated.
    if (!overflow) {
      // Means acc * 10 - digit < kMin, tested without overflowing. Division truncates toward zero:
      // for digit 8 the bound is -922337203685477580, so that acc still takes the 8 and reaches
      // kMin exactly; for digit 9 the bound is one higher and the same acc overflows.
      if (acc < (kMin + digit) / 10) {
        overflow = true;
      } else {
        acc = acc * 10 - digit;
      }
    }
  }
  if (overflow) return negative ? kMin : std::numeric_limits<std::int64_t>::max();
  if (!negative) {
    // 9223372036854775808 without a minus lands here; kMin has no positive counterpart, so
    // negating it would overflow.
    if (acc == kMin) return std::numeric_limits<std::int64_t>::max();
    return -acc;
  }
  return acc;
}

namespace {

// Folds only a to lower case, so b must be passed in lower case.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// Underscores are only accepted after a base prefix; we follow the plain-decimal reading.
std::optional<double> ParseUnsignedFloat(std::string_view s) {
  if (IEquals(s, "inf") || IEquals(s, "infinity")) return std::numeric_limits<double>::infinity();
  if (IEquals(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (s.empty()) return std::nullopt;
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) {
    // A hexadecimal float needs its binary exponent.
    if (s.find_first_of("pP") == std::string_view::npos) return std::nullopt;
    s.remove_prefix(2);
  }
  // from_chars accepts a leading minus of its own; asking for a digit or point first refuses a
  // second sign, as in "--5".
  const char c0 = s.front();
  if (!(c0 == '.' || (c0 >= '0' && c0 <= '9') ||
        (hex && ((c0 >= 'a' && c0 <= 'f') || (c0 >= 'A' && c0 <= 'F'))))) {
    return std::nullopt;
  }
  double d = 0;
  const auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d, fmt);
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero.
    const std::string copy(hex ? "0x" + std::string(s) : std::string(s));
    errno = 0;
    // from_chars leaves d unchanged when out of range, so strtod supplies the value: "1e400" gives
    // infinity and "1e-400" zero. It needs the "0x" that was cut off above to read hexadecimal.
    return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return d;
}

}  // namespace

std::optional<double> ParseFloatText(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  auto d = ParseUnsignedFloat(s);
  if (!d) return std::nullopt;
  return negative ? -*d : *d;
}

namespace {

// The upper test uses >= because 2^63 is one above the highest integer, while -2^63 is
// representable and passes.
std::int64_t TruncateToInt(double d) {
  // Go converts out-of-range floats to the lowest integer on amd64; keep that, and never UB.
  if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(d);
}

}  // namespace

std::int64_t IntAllDef(const Value& v, std::int64_t def) {
  if (v.is_signed()) return v.int_raw();
  if (v.is_float()) return TruncateToInt(v.float_raw());
  // Unreadable text gives 0 even when the caller passed another def; def is left for the kinds not
  // handled here.
  if (v.is_text() || v.is_big()) return ParseDecimalInt(v.str()).value_or(0);
  return def;
}

std::int64_t Int64All(const Value& v) {
  return IntAllDef(v, 0);
}

double Float64All(const Value& v) {
  if (v.is_float()) return v.float_raw();
  if (v.is_signed()) return static_cast<double>(v.int_raw());
  if (v.is_unsigned()) return static_cast<double>(v.uint_raw());
  if (v.is_text() || v.is_big()) return ParseFloatText(v.str()).value_or(0);
  return 0;
}

namespace {

Value MapFromText(std::string_view text) {
  std::string json(text);
  for (char& c : json)
    if (c == '\'') c = '"';
  auto parsed = ParseJson(json);
  if (parsed && parsed->is_null()) return Value(DocPtr{});
  auto doc = std::make_shared<Document>();
  if (parsed && parsed->is(Kind::Doc)) *doc = std::move(*parsed->doc());
  return Value(std::move(doc));
}

}  // namespace

Value ObjToMap(Value& v) {
  switch (v.kind()) {
    case Kind::Text:
      return MapFromText(v.str());
    case Kind::Doc:
      // The aliasing constructor with an empty owner keeps nothing alive, so the result must not
      // outlive v or the document it holds.
      return Value(DocPtr(DocPtr{}, v.doc()));  // shares, does not own
    case Kind::DocRef:
      return Value(v.docref());
    default:
      return Value(DocPtr{});
  }
}

Value ObjToMap(const Value& v) {
  switch (v.kind()) {
    case Kind::Text:
      return MapFromText(v.str());
    case Kind::Doc:
      return Value(std::make_shared<Document>(*v.doc()));
    case Kind::DocRef:
      return Value(v.docref());
    default:
      return Value(DocPtr{});
  }
}

std::optional<std::vector<std::string>> ObjArrToStringArr(const Value& list) {
  const List* l = list.list();
  if (!l) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(l->size());
  for (const Value& e : *l) {
    if (!e.is_text()) {
      throw Fault("interface conversion: value is " + std::string(KindName(e.kind())) +
                  ", not string");
    }
    out.emplace_back(e.str());
  }
  return out;
}

std::string GetLetterRandom(int n, bool upper) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const std::string_view alphabet = upper ? kLetters.substr(0, 26) : kLetters;
  const unsigned size = static_cast<unsigned>(alphabet.size());
  const unsigned limit = 256 - (256 % size);
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<std::size_t>(n));
  // Draws a quarter more bytes than letters, 25 for n = 20, to make up for rejected ones; the
  // outer loop draws another batch if that falls short.
  std::vector<unsigned char> batch(static_cast<std::size_t>(n + n / 4));
  while (out.size() < static_cast<std::size_t>(n)) {
    std::size_t got = 0;
    while (got < batch.size()) {
      // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
      // carries on from got.
      const ssize_t r = getrandom(batch.data() + got, batch.size() - got, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw Fault(std::string("captcha: error reading random source: ") + std::strerror(errno));
      }
      got += static_cast<std::size_t>(r);
    }
    for (const unsigned char b : batch) {
      if (b > limit) continue;
      out.push_back(alphabet[b % size]);
      if (out.size() == static_cast<std::size_t>(n)) break;
    }
  }
  return out;
}

std::string ConvertFileSize(std::int64_t bytes) {
  const double x = static_cast<double>(bytes);
  constexpr double kKB = 1024.0, kMB = 1048576.0, kGB = 1073741824.0;
  if (x >= kGB) return fmt::format("{:.1f} GB", x / kGB);
  if (x >= kMB) {
    const double mb = x / kMB;
    return mb > 100 ? fmt::format("{:.0f} MB", mb) : fmt::format("{:.1f} MB", mb);
  }
  if (x >= kKB) {
    const double kb = x / kKB;
    // The decimal is dropped above 100: 1536 bytes give "1.5 KB" and 153600 give "150 KB". The
    // unit is chosen before rounding, so 1048575 bytes give "1024 KB".
    return kb > 100 ? fmt::format("{:.0f} KB", kb) : fmt::format("{:.1f} KB", kb);
  }
  return fmt::format("{} B", bytes);
}

std::string FilterDetail(std::string_view text) {
  // Tags and single white-space characters (Go's \s plus the ideographic, em and no-break
  // spaces), then every run outside ASCII letters, digits and the common CJK ideographs.
  static const RE2 kTagsAndSpace(R"(<[^>]*>|[\t\n\f\r \x{3000}\x{2003}\x{00A0}])");
  static const RE2 kOthers(R"([^0-9A-Za-z一-龥]+)");
  std::string s(text);
  // Tags must go first, since the second pass would strip the angle brackets and leave the tag
  // names behind: "<b>Hi, you</b>" becomes "Hi,you", then "Hiyou".
  RE2::GlobalReplace(&s, kTagsAndSpace, "");
  RE2::GlobalReplace(&s, kOthers, "");
  return s;
}

std::string HexText(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * SHA256_DIGEST_LENGTH, '0');
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return out;
}

std::string Sha(std::string_view text) {
  // A change to what FilterDetail removes changes the digests of the affected texts, which then no
  // longer match those computed before.
  return HexText(FilterDetail(text));
}

int HexToBigIntMod(std::string_view text) {
  // A hexadecimal number modulo 16 is the value of its last digit.
  const char last = HexText(text).back();
  // HexText gives lower-case digits, so a final "c" is 99 - 97 + 10 = 12.
  return last <= '9' ? last - '0' : last - 'a' + 10;
}

void FormatNumber(Document& doc) {
  // Shortest text read back exactly gives the same finite value; only the values that have no
  // decimal text (NaN, the infinities) and negative zero change.
  for (auto& [key, v] : doc) {
    if (!v.is(Kind::Float64)) continue;
    const double d = v.float_raw();
    // Negative zero compares equal to 0, so the second test catches it and stores plain zero.
    if (!std::isfinite(d) || d == 0) v = Value::Float64(0);
  }
}

}  // namespace common
