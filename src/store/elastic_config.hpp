// The process-wide search-index pools and index names, filled once at start-up.
#pragma once

#include <cstdint>
#include <string>

#include "common/value.hpp"
#include "store/elastic_index.hpp"

namespace store {

extern Elastic VtEs;   // cluster of setting "elasticsearch"
extern Elastic VtEs1;  // cluster of setting "elasticsearch1"
extern std::string EsIndex;
extern std::string EsType;  // carried for callers; typeless endpoints do not use it

// "elasticPoolSize": a JSON number (fraction dropped) or text of decimal digits; missing,
// any other value, or a size below 1 gives 30; at most 1024.
std::int64_t ElasticPoolSize(const common::Value& config);

// Takes EsIndex and EsType, then makes and fills VtEs and then VtEs1. Runs once, on the
// start-up thread, before any other thread uses the pools.
void InitEs(const common::Value& config);

}  // namespace store
