/*
 * Turns lists of article ids into scrambled, checksummed text for use in a query string, and back.
 * CommonEncodeArticle and CommonDecodeArticle pick a prefix and a pair of scramblers by kind, then
 * run the ids through both scramblers, one inside the other. Decoding undoes the layers in reverse
 * order, so it needs the same kind and the same keys in Scramblers as the encoding had.
 */
#include "common/article.hpp"

#include <cstdint>

#include "common/codec.hpp"
#include "common/convert.hpp"

namespace common {

ArticleKeys Scramblers;

// XOR with the repeating key undoes itself, so this one method serves encoding and decoding. With
// a key of 3 bytes, byte 4 of the text meets key byte 1. An empty key returns the text unchanged
// and avoids a modulo by zero.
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
  // The cast keeps bytes above 127 positive: two bytes of 0xFF sum to 510, or 0x01FE, and give the
  // check bytes 0x01 and 0xFE.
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
  // The check covers the scrambled bytes, so it is compared before unscrambling. A mismatch gives
  // "", the same result as an encoded empty text.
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
  // The decoder skips exactly three characters, a one-letter prefix and these two, so a change to
  // either length must be made there too.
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
  // When the outer check fails, t is empty and this check fails as well, so a damaged id ends as a
  // list holding one empty string, not as an empty list.
  const std::string u = first.DecodeStringByCheck(t);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    // Empty pieces are kept: "12,,7" gives "12", "" and "7". An id that itself holds a comma would
    // come back as two.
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
  // Only an unknown kind gives nullopt; callers must look at the strings to notice an id that did
  // not decode.
  if (!keys) return std::nullopt;
  return BDecodeArticleId2ByCheck(id, *keys->first, *keys->second);
}

}  // namespace common
