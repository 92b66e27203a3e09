// Minimal UTF-8 decoding and encoding, with the replacement rules of the JSON writer.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace common {

inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

// The code point at the start of s and its byte length; an invalid or truncated sequence gives
// kInvalidRune and length 1 (the empty text gives length 0).
std::pair<char32_t, std::size_t> DecodeUtf8(std::string_view s);
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace common
