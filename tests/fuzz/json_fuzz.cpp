// The JSON reader, and the writer over what it read: a value read and written once must read
// back to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = common::ParseJson(text);
  if (!value) return 0;
  for (const auto style : {common::JsonStyle::Compact, common::JsonStyle::Indented}) {
    const common::JsonEncoded first = common::EncodeJson(*value, style);
    if (!first.ok()) continue;  // numbers beyond the float range
    const auto again = common::ParseJson(first.text);
    if (!again) __builtin_trap();
    const common::JsonEncoded second = common::EncodeJson(*again, style);
    if (!second.ok() || second.text != first.text) __builtin_trap();
  }
  return 0;
}
