/*
 * Checks which configured values ElasticPoolSize takes and which fall back to 30.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "store/elastic_config.hpp"

namespace {

TEST(ElasticConfig, PoolSize) {
  // Fractions are cut off and fully numeric text counts. Zero, negative and unreadable values give
  // 30, and 1e9 is capped at 1024.
  const struct {
    const char* config;
    std::int64_t size;
  } cases[] = {
      {R"({})", 30},
      {R"({"elasticPoolSize": 5})", 5},
      {R"({"elasticPoolSize": 5.9})", 5},
      {R"({"elasticPoolSize": "7"})", 7},
      {R"({"elasticPoolSize": "7a"})", 30},
      {R"({"elasticPoolSize": true})", 30},
      {R"({"elasticPoolSize": null})", 30},
      {R"({"elasticPoolSize": 0})", 30},
      {R"({"elasticPoolSize": -3})", 30},
      {R"({"elasticPoolSize": 1e9})", 1024},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store::ElasticPoolSize(*common::ParseJson(c.config)), c.size) << c.config;
  }
}

}  // namespace
