// Article ids as they come back from pages and links: decoding never fails hard, and every
// list of ids encoded for a page kind decodes to the same list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/article.hpp"

namespace {

constexpr std::string_view kKinds[] = {"content", "bdprivate", "mailprivate", "other"};

bool SetKeys() {
  // Key lengths of the public site's settings.
  common::Scramblers = {
      common::SimpleEncrypt("mxu7RhPsiq3HAkQbK9zL"), common::SimpleEncrypt("Zk4pQ2rT8w"),
      common::SimpleEncrypt("qN5tLx1cV9bM2s"),       common::SimpleEncrypt("Wd3yH7jK0fG6a"),
      common::SimpleEncrypt("Ue8oP4iR6nT1lC"),       common::SimpleEncrypt("Bv2gS5hJ9kX3zQ")};
  return true;
}

std::vector<std::string> SplitIds(std::string_view text) {
  std::vector<std::string> ids;
  for (;;) {
    const std::size_t comma = text.find(',');
    ids.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return ids;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool keys_set = SetKeys();
  (void)keys_set;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string_view kind : kKinds) {
    const auto decoded = common::CommonDecodeArticle(kind, text);
    if (kind == "other") {
      if (decoded) __builtin_trap();
      continue;
    }
    if (!decoded || decoded->empty()) __builtin_trap();
    const std::vector<std::string> ids = SplitIds(text);
    const std::string encoded = common::CommonEncodeArticle(kind, ids);
    if (common::CommonDecodeArticle(kind, encoded) != ids) __builtin_trap();
  }
  return 0;
}
