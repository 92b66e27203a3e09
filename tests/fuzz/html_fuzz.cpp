// Cleaning arbitrary bytes as a pasted body: never a crash, a refusal carries no text, and what
// comes out is always UTF-8 (the stored detail is sent on as JSON and hashed).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/convert.hpp"
#include "common/html_clean.hpp"
#include "common/utf8.hpp"

namespace {

bool IsUtf8(std::string_view s) {
  while (!s.empty()) {
    const auto [rune, length] = common::DecodeUtf8(s);
    if (rune == common::kInvalidRune) return false;
    s.remove_prefix(length);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const common::Cut cut = common::NewCut();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const common::Cleaned cleaned = cut.ClearHtml(text);
  if (!cleaned.ok()) {
    if (!cleaned.text.empty()) __builtin_trap();
    return 0;
  }
  if (!IsUtf8(cleaned.text)) __builtin_trap();
  if (common::Sha(cleaned.text).size() != 64) __builtin_trap();
  return 0;
}
