#include "common/article.hpp"

#include <cstdint>

#include "common/convert.hpp"

namespace common {

ArticleKeys Scramblers;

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
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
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
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex(s[i + 1]);
      const int lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (s[i] == '+' && plus_is_blank) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string SimpleEncrypt::DoEncode(std::string_view bytes) const {
  std::string out(bytes);
  const std::size_t n = key_.size();
  if (n == 0) return out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key_[i % n]);
  return out;
}

namespace {

// The sum of the scrambled bytes modulo 65536, high byte first.
std::string CheckBytes(std::string_view scrambled) {
  std::uint32_t sum = 0;
  for (const char c : scrambled) sum += static_cast<unsigned char>(c);
  sum &= 0xffff;
  return {static_cast<char>(sum >> 8), static_cast<char>(sum & 0xff)};
}

}  // namespace

std::string SimpleEncrypt::EncodeString(std::string_view plain) const {
  return Base64Encode(DoEncode(plain));
}

std::string SimpleEncrypt::EncodeStringByCheck(std::string_view plain) const {
  std::string scrambled = DoEncode(plain);
  scrambled += CheckBytes(scrambled);
  return Base64Encode(scrambled);
}

std::string SimpleEncrypt::DecodeString(std::string_view encoded) const {
  return DoEncode(Base64Decode(encoded));
}

std::string SimpleEncrypt::DecodeStringByCheck(std::string_view encoded) const {
  const std::string bytes = Base64Decode(encoded);
  if (bytes.size() < 2) return "";
  const std::string_view body(bytes.data(), bytes.size() - 2);
  if (CheckBytes(body) != std::string_view(bytes).substr(bytes.size() - 2)) return "";
  return DoEncode(body);
}

std::string BEncodeArticleId2ByCheck(std::string_view prefix, const SimpleEncrypt& first,
                                     const SimpleEncrypt& second,
                                     const std::vector<std::string>& ids) {
  std::string joined;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) joined += ',';
    joined += ids[i];
  }
  const std::string inner = first.EncodeStringByCheck(joined);
  std::string raw(prefix);
  raw += GetLetterRandom(2);
  raw += second.EncodeStringByCheck(inner);
  return QueryEscape(raw);
}

std::vector<std::string> BDecodeArticleId2ByCheck(std::string_view id, const SimpleEncrypt& first,
                                                  const SimpleEncrypt& second) {
  // Text holding a "+" is taken as already unescaped (a browser may pass the Base64 "+" as is).
  std::string text;
  if (id.find('+') == std::string_view::npos) {
    text = QueryUnescape(id).value_or("");
  } else {
    text = std::string(id);
  }
  if (text.size() < 3) return {""};
  const std::string t = second.DecodeStringByCheck(std::string_view(text).substr(3));
  const std::string u = first.DecodeStringByCheck(t);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = u.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(u.substr(start));
      return out;
    }
    out.push_back(u.substr(start, comma - start));
    start = comma + 1;
  }
}

namespace {

struct KindKeys {
  std::string_view prefix;
  const SimpleEncrypt* first;
  const SimpleEncrypt* second;
};

std::optional<KindKeys> KeysOf(std::string_view kind) {
  if (kind == "content") return KindKeys{"A", &Scramblers.SE, &Scramblers.SE2};
  if (kind == "bdprivate") return KindKeys{"B", &Scramblers.BSE, &Scramblers.BSE2};
  if (kind == "mailprivate") return KindKeys{"C", &Scramblers.ESE, &Scramblers.ESE2};
  return std::nullopt;
}

}  // namespace

std::string CommonEncodeArticle(std::string_view kind, const std::vector<std::string>& ids) {
  const auto keys = KeysOf(kind);
  if (!keys) return "";
  return BEncodeArticleId2ByCheck(keys->prefix, *keys->first, *keys->second, ids);
}

std::optional<std::vector<std::string>> CommonDecodeArticle(std::string_view kind,
                                                            std::string_view id) {
  const auto keys = KeysOf(kind);
  if (!keys) return std::nullopt;
  return BDecodeArticleId2ByCheck(id, *keys->first, *keys->second);
}

}  // namespace common
