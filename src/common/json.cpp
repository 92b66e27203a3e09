/*
 * Reads JSON text into a Value tree and writes a Value tree back as JSON text. Reading is
 * recursive descent over one shared cursor: the next character picks the branch, objects and
 * arrays recurse one level deeper, and a failure travels up as nullopt with no partial result.
 * Writing switches on the kind of each value, recurses through documents and lists into one
 * growing string, and stops at the first value JSON cannot hold, handing back a message instead of
 * text. Both directions replace malformed UTF-8 with U+FFFD rather than fail.
 */
#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/utf8.hpp"

namespace common {

namespace {

// Bounds the recursion, which uses the call stack. The outermost value has depth 0 and depth 1000
// still passes, so 1001 nested arrays parse if the innermost is empty, and one more level fails.
constexpr int kMaxDepth = 1000;

// Holds a view, not a copy, so the text has to outlive the parser. The cursor only moves forward
// and no branch is retried.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::optional<Value> Run() {
    SkipSpace();
    auto v = ParseValue(0);
    if (!v) return std::nullopt;
    SkipSpace();
    // Only whitespace may follow the value: "1 2" stops at the 2 and fails as a whole.
    if (pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool Consume(std::string_view word) {
    // substr clamps at the end of the text, so a cut-off "tru" compares unequal instead of reading
    // past it. In "truex" the word matches and the caller fails on the x.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Callers skip whitespace first; on success the cursor stands just past the value. Running out
  // of text is caught here, so the switch can index freely.
  std::optional<Value> ParseValue(int depth) {
    if (depth > kMaxDepth || pos_ >= s_.size()) return std::nullopt;
    switch (s_[pos_]) {
      case '{':
        return ParseObject(depth);
      case '[':
        return ParseArray(depth);
      case '"': {
        auto str = ParseString();
        if (!str) return std::nullopt;
        return Value(std::move(*str));
      }
      case 't':
        return Consume("true") ? std::optional<Value>(Value(true)) : std::nullopt;
      case 'f':
        return Consume("false") ? std::optional<Value>(Value(false)) : std::nullopt;
      case 'n':
        // JSON null gives an optional that holds a default Value, which is not the same as
        // nullopt, the sign of a syntax error.
        return Consume("null") ? std::optional<Value>(Value()) : std::nullopt;
      default:
        // The number grammar rejects whatever does not start with a minus or a digit, which is
        // also how the ']' after a trailing comma fails.
        return ParseNumber();
    }
  }

  std::optional<Value> ParseObject(int depth) {
    ++pos_;  // '{'
    Document doc;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Value(std::move(doc));
    }
    for (;;) {
      SkipSpace();
      // After a comma the loop comes back here and demands a quote, so {"a":1,} is refused.
      if (pos_ >= s_.size() || s_[pos_] != '"') return std::nullopt;
      auto key = ParseString();
      if (!key) return std::nullopt;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return std::nullopt;
      ++pos_;
      SkipSpace();
      auto v = ParseValue(depth + 1);
      if (!v) return std::nullopt;
      // A repeated key keeps the later value: {"a":1,"a":2} gives 2 for a.
      doc.insert_or_assign(std::move(*key), std::move(*v));
      SkipSpace();
      if (pos_ >= s_.size()) return std::nullopt;
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] != '}') return std::nullopt;
      ++pos_;
      return Value(std::move(doc));
    }
  }

  std::optional<Value> ParseArray(int depth) {
    ++pos_;  // '['
    List list;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Value(std::move(list));
    }
    for (;;) {
      SkipSpace();
      auto v = ParseValue(depth + 1);
      if (!v) return std::nullopt;
      list.push_back(std::move(*v));
      SkipSpace();
      if (pos_ >= s_.size()) return std::nullopt;
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] != ']') return std::nullopt;
      ++pos_;
      return Value(std::move(list));
    }
  }

  std::optional<Value> ParseNumber() {
    // JSON grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    const std::size_t start = pos_;
    // True only if at least one digit was read, which is what makes "-", "1." and "1e" fail.
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    // A leading zero stands alone: in "012" the number ends after the 0 and the caller fails on
    // the 1.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return std::nullopt;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return std::nullopt;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return std::nullopt;
    }
    // Integers become doubles too, so above 2^53 neighbours merge: 9007199254740993 reads as
    // 9007199254740992.
    double d = 0;
    const auto [ptr, ec] = std::from_chars(s_.data() + start, s_.data() + pos_, d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; a number beyond the float range cannot be decoded.
      const std::string copy(s_.substr(start, pos_ - start));
      // from_chars gives the same error for too large and too small and leaves d untouched.
      // strtod, which needs the terminated copy, tells them apart: 1e400 becomes infinity and
      // fails, 1e-400 becomes 0.
      d = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(d)) return std::nullopt;
      return Value(d);
    }
    if (ec != std::errc() || ptr != s_.data() + pos_) return std::nullopt;
    return Value(d);
  }

  // Returns -1 if a character is not a hex digit. Four digits reach 0xFFFF at most, so a valid
  // result is never negative.
  static int Hex4(std::string_view s) {
    int v = 0;
    for (const char c : s) {
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return -1;
    }
    return v;
  }

  std::optional<std::string> ParseString() {
    ++pos_;  // '"'
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) return std::nullopt;
      // Where char is signed, a UTF-8 byte would be negative and fall under the control character
      // test below, hence the cast.
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return std::nullopt;
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) return std::nullopt;
        const char e = s_[pos_ + 1];
        pos_ += 2;
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            if (pos_ + 4 > s_.size()) return std::nullopt;
            int cp = Hex4(s_.substr(pos_, 4));
            if (cp < 0) return std::nullopt;
            pos_ += 4;
            if (cp >= 0xD800 && cp < 0xDC00) {
              // A high surrogate pairs with a following low one; alone it is U+FFFD.
              if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                const int lo = Hex4(s_.substr(pos_ + 2, 4));
                if (lo >= 0xDC00 && lo < 0xE000) {
                  cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                  pos_ += 6;
                } else {
                  cp = 0xFFFD;
                }
              } else {
                cp = 0xFFFD;
              }
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              cp = 0xFFFD;
            }
            AppendUtf8(out, static_cast<char32_t>(cp));
            break;
          }
          default:
            return std::nullopt;
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      const auto [cp, len] = DecodeUtf8(s_.substr(pos_));
      if (cp == kInvalidRune) {
        AppendUtf8(out, 0xFFFD);
      } else {
        out.append(s_.substr(pos_, len));
      }
      // Progress rests on DecodeUtf8 reporting a length of at least 1 for malformed bytes too.
      pos_ += len;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Writes the shortest digits that read back as the same value. A Float32 is formatted as a float,
// so 0.1f gives 0.1 and not 0.10000000149011612. Expects a finite d, which Write checks first.
void AppendFloat(std::string& out, double d, bool is32) {
  char buf[64];
  const double abs = std::fabs(d);
  bool exp_form = false;
  // Zero lies below the 1e-6 bound but must stay in fixed form, as 0 and not 0e+00.
  if (abs != 0) {
    if (is32) {
      const float f = static_cast<float>(abs);
      exp_form = f < 1e-6f || f >= 1e21f;
    } else {
      exp_form = abs < 1e-6 || abs >= 1e21;
    }
  }
  const auto fmt = exp_form ? std::chars_format::scientific : std::chars_format::fixed;
  const auto res = is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d), fmt)
                        : std::to_chars(buf, buf + sizeof buf, d, fmt);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  if (exp_form) {
    // Exponents are written without a leading zero: 1e-07 becomes 1e-7.
    const std::size_t n = text.size();
    // Only negative exponents can need this, since positive ones start at 1e+21.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out += text[n - 1];
      return;
    }
  }
  out.append(text);
}

// Relies on Write having checked the year range. The opening quote is part of the date format and
// the closing one comes with the zone.
void AppendTime(std::string& out, const Time& t) {
  // With the offset added first, the UTC breakdown yields the local wall clock.
  const std::time_t shifted = static_cast<std::time_t>(t.seconds + t.offset);
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "\"%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(buf, static_cast<std::size_t>(n));
  // 500000000 is padded to ".500000000" and trimmed to ".5". Being above zero, the fraction has a
  // digit that stops the trimming.
  if (t.nanos > 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.offset == 0) {
    out += "Z\"";
  } else {
    // The sign is split off so the divisions work on a positive number: 19800 gives 5 hours and 30
    // minutes, "+05:30".
    const int off = t.offset < 0 ? -t.offset : t.offset;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d\"", t.offset < 0 ? '-' : '+', off / 3600,
                  (off / 60) % 60);
    out += buf;
  }
}

class Encoder {
 public:
  explicit Encoder(JsonStyle style) : indent_(style == JsonStyle::Indented) {}

  // On false, error is set and out holds a partial text that must not be used.
  bool Write(const Value& v, int depth) {
    switch (v.kind()) {
      case Kind::Null:
        out += "null";
        return true;
      case Kind::Bool:
        out += *v.boolean() ? "true" : "false";
        return true;
      case Kind::Text:
        AppendJsonString(out, v.str());
        return true;
      case Kind::Int:
      case Kind::Int8:
      case Kind::Int16:
      case Kind::Int32:
      case Kind::Int64:
        out += std::to_string(v.int_raw());
        return true;
      case Kind::Uint:
      case Kind::Uint8:
      case Kind::Uint16:
      case Kind::Uint32:
      case Kind::Uint64:
        out += std::to_string(v.uint_raw());
        return true;
      case Kind::Float32:
      case Kind::Float64: {
        const double d = v.float_raw();
        // JSON has no form for NaN or the infinities, so one such value fails the whole encoding,
        // however deep it sits.
        if (!std::isfinite(d)) {
          char buf[48];
          std::snprintf(buf, sizeof buf, "json: unsupported value: %s",
                        std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
          error = buf;
          return false;
        }
        AppendFloat(out, d, v.is(Kind::Float32));
        return true;
      }
      case Kind::BigInt:
        // Goes out unquoted, so the stored text must already be a JSON number; BigFloat below is
        // written as a string.
        out += v.str();
        return true;
      case Kind::BigFloat:
        AppendJsonString(out, v.str());
        return true;
      case Kind::Doc:
      case Kind::DocRef: {
        const Document* d = v.doc();
        if (!d) {
          out += "null";
          return true;
        }
        return WriteDoc(*d, depth);
      }
      case Kind::List:
        return WriteList(*v.list(), depth);
      case Kind::ObjectId:
        out += '"';
        out += v.oid()->Hex();
        out += '"';
        return true;
      case Kind::Time:
      case Kind::TimeRef: {
        const Time& t = *v.time();
        // Tests the same shifted sum that AppendTime prints, since the offset alone can move a
        // time into another year.
        const std::int64_t year_secs = t.seconds + t.offset;
        // RFC 3339 has four-digit years only.
        if (year_secs < -62135596800 || year_secs >= 253402300800) {
          error =
              "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside "
              "of range [0,9999]";
          return false;
        }
        AppendTime(out, t);
        return true;
      }
    }
    return true;
  }

  std::string out;
  std::string error;

 private:
  void Newline(int depth) {
    // In compact style this does nothing, so the writers call it unconditionally.
    if (!indent_) return;
    out += '\n';
    out.append(static_cast<std::size_t>(2 * depth), ' ');
  }

  bool WriteDoc(const Document& d, int depth) {
    if (d.empty()) {
      out += "{}";
      return true;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, val] : d) {
      if (!first) out += ',';
      first = false;
      Newline(depth + 1);
      AppendJsonString(out, key);
      out += indent_ ? ": " : ":";
      if (!Write(val, depth + 1)) return false;
    }
    Newline(depth);
    out += '}';
    return true;
  }

  bool WriteList(const List& l, int depth) {
    if (l.empty()) {
      out += "[]";
      return true;
    }
    out += '[';
    bool first = true;
    for (const Value& val : l) {
      if (!first) out += ',';
      first = false;
      Newline(depth + 1);
      if (!Write(val, depth + 1)) return false;
    }
    Newline(depth);
    out += ']';
    return true;
  }

  bool indent_;
};

}  // namespace

std::optional<Value> ParseJson(std::string_view text) {
  return Parser(text).Run();
}

// Adds s as a quoted JSON string to whatever out already holds.
void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const auto [cp, len] = DecodeUtf8(s.substr(i));
    if (cp == kInvalidRune) {
      // Written as an ASCII escape, which ParseJson reads back as U+FFFD, so the malformed bytes
      // themselves are lost.
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

JsonEncoded EncodeJson(const Value& v, JsonStyle style) {
  Encoder enc(style);
  // The partial output is dropped here, so a caller gets either text or an error, not both.
  if (!enc.Write(v, 0)) return {std::string(), std::move(enc.error)};
  return {std::move(enc.out), std::string()};
}

// A failed encoding turns into "null" and its message is lost; use EncodeJson where the difference
// matters.
std::string ToJson(const Value& v, JsonStyle style) {
  auto r = EncodeJson(v, style);
  return r.ok() ? std::move(r.text) : std::string("null");
}

}  // namespace common
