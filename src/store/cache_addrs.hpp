// Address settings of the cache: "code=host:port" entries separated by ",".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/cache_conn.hpp"

namespace store {

struct CacheAddr {
  std::string code;   // the text before the first "="
  Endpoint endpoint;  // the text between the first and the second "="
};

struct CacheAddrs {
  std::vector<CacheAddr> entries;  // in the order of the setting
  std::string error;               // empty when every entry is usable
  bool ok() const { return error.empty(); }
};

// Refuses an empty list, an empty entry, an entry without "=", an empty code and an address that
// is not host:port. Messages name the setting and the entry's position but never quote the
// entry, which may hold credentials.
CacheAddrs ParseCacheAddrs(std::string_view list, std::string_view setting);

}  // namespace store
