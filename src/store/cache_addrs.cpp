/*
 * Splits an address setting at its commas into codes and endpoints, giving up the whole list at
 * the first entry it cannot use.
 */
#include "store/cache_addrs.hpp"

#include <fmt/format.h>

namespace store {

CacheAddrs ParseCacheAddrs(std::string_view list, std::string_view setting) {
  CacheAddrs out;
  if (list.empty()) {
    out.error = fmt::format(
        "setting \"{}\" is missing or empty (expected code=host:port entries separated by \",\")",
        setting);
    return out;
  }
  std::size_t position = 0;
  while (true) {
    ++position;
    // A trailing comma leaves an empty last entry: "a=h:1," is refused at entry 2.
    const auto comma = list.find(',');
    const std::string_view entry = list.substr(0, comma);
    const auto fail = [&](std::string_view why) {
      // Drops the entries already parsed, so a failed result never carries a partial list.
      out.entries.clear();
      out.error = fmt::format("setting \"{}\": entry {} {}", setting, position, why);
      return out;
    };
    if (entry.empty()) return fail("is empty (expected code=host:port)");
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) return fail("holds no \"=\" (expected code=host:port)");
    if (eq == 0) return fail("has no code before \"=\" (expected code=host:port)");
    const std::string_view rest = entry.substr(eq + 1);
    // Text from a second "=" on is ignored: "a=h:1=x" gives the address "h:1".
    const auto endpoint = ParseEndpoint(rest.substr(0, rest.find('=')));
    if (!endpoint) return fail("has no host:port address after \"=\" (expected code=host:port)");
    out.entries.push_back(CacheAddr{std::string(entry.substr(0, eq)), *endpoint});
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace store
