/*
 * Converts bytes to Base64 and to URL escapes, and back. The Base64 pair works in groups of three
 * bytes and four characters, with kB64 and B64Value as opposite mappings. PercentEncode and
 * QueryEscape share the Encode loop and differ in the kept bytes and the blank. On bad input
 * Base64Decode returns what it has decoded so far, while PercentDecode gives nothing at all.
 */
#include "common/codec.hpp"

#include <cstdint>

namespace common {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Where char is signed, the step through unsigned char stops a byte from 0x80 up from
  // sign-extending over the other bits of the group.
  const auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One left-over byte gives two characters: "M" is 0x4D, so n is 0x4D0000, the indexes are 19 and
  // 16, and the result is "TQ==".
  if (rest == 1) {
    const std::uint32_t n = b(i) << 16;
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = b(i) << 16 | b(i + 1) << 8;
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  int quad[4];
  int have = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i++];
    if (c == '\r' || c == '\n') continue;  // line breaks are skipped, as decoders do
    if (c == '=') {
      // Fill closes a group of two or three characters and must end the text.
      if (have < 2) return out;
      // Two characters hold one byte and need a second "=", three hold two bytes: "TQ==" gives "M"
      // and "TWE=" gives "Ma".
      if (have == 2) {
        while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
        if (i >= text.size() || text[i] != '=') return out;
        ++i;
      }
      const std::uint32_t n = static_cast<std::uint32_t>(quad[0]) << 18 |
                              static_cast<std::uint32_t>(quad[1]) << 12 |
                              (have == 3 ? static_cast<std::uint32_t>(quad[2]) << 6 : 0);
      out += static_cast<char>(n >> 16);
      if (have == 3) out += static_cast<char>((n >> 8) & 0xff);
      return out;
    }
    const int v = B64Value(c);
    if (v < 0) return out;
    quad[have++] = v;
    if (have == 4) {
      const std::uint32_t n =
          static_cast<std::uint32_t>(quad[0]) << 18 | static_cast<std::uint32_t>(quad[1]) << 12 |
          static_cast<std::uint32_t>(quad[2]) << 6 | static_cast<std::uint32_t>(quad[3]);
      out += static_cast<char>(n >> 16);
      out += static_cast<char>((n >> 8) & 0xff);
      out += static_cast<char>(n & 0xff);
      have = 0;
    }
  }
  // A group still open at the end is dropped: "TWFuTQ" gives only "Man".
  return out;
}

namespace {

// A "%" or "+" in the input is itself escaped unless keep lists it, which keeps it apart from an
// escape or a blank: QueryEscape turns "a b+c" into "a+b%2Bc".
std::string Encode(std::string_view s, std::string_view keep, bool plus_for_blank) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else if (c == ' ' && plus_for_blank) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string PercentEncode(std::string_view s, std::string_view keep) {
  return Encode(s, keep, false);
}

std::string QueryEscape(std::string_view s) {
  return Encode(s, {}, true);
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_blank) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie inside the text: with i at 0, "%41" has size 3 and passes, while "%4"
      // has size 2 and fails.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex(s[i + 1]);
      const int lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      // Steps over the digits, so decoded output is not scanned again: "%2541" gives "%41".
      i += 2;
    } else if (s[i] == '+' && plus_is_blank) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace common
