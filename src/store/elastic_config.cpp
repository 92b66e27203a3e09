/*
 * Fills the two search-index pools and the index names from the configuration. One pool size is
 * worked out for both clusters; then each cluster's address and login are copied into its pool
 * object, which makes its clients straight away. This contacts the nodes, so start-up waits for
 * the first cluster and then for the second.
 */
#include "store/elastic_config.hpp"

#include <algorithm>

#include "common/config.hpp"
#include "common/convert.hpp"

namespace store {

Elastic VtEs;
Elastic VtEs1;
std::string EsIndex;
std::string EsType;

namespace {

constexpr std::int64_t kDefaultPoolSize = 30;
constexpr std::int64_t kMaxPoolSize = 1024;  // each client holds a connection

void Fill(Elastic& es, std::string_view health, const common::Value& config,
          std::string_view servers, std::string_view user, std::string_view password,
          std::int64_t size) {
  // The fields must be set before InitElasticSize, which makes the clients from them.
  es.S_esurl = common::ConfigText(config, servers);
  es.I_size = static_cast<int>(size);
  es.Username = common::ConfigText(config, user);
  es.Password = common::ConfigText(config, password);
  es.HealthName = std::string(health);
  es.InitElasticSize();
}

}  // namespace

// Examples: 12.7 gives 12, "40" gives 40, 5000 gives 1024, and 0, "-5" or "4 0" give 30, as a sign
// or a blank is not a digit.
std::int64_t ElasticPoolSize(const common::Value& config) {
  const common::Value& v = config["elasticPoolSize"];
  std::int64_t size = 0;
  if (v.is_number()) {
    size = common::IntAll(v);
  } else if (v.is_text() && !v.str().empty() &&
             v.str().find_first_not_of("0123456789") == std::string_view::npos) {
    size = common::IntAll(v);
  }
  // An empty pool would leave every operation to the emergency path, one client per 12 s.
  if (size < 1) return kDefaultPoolSize;
  return std::min(size, kMaxPoolSize);
}

void InitEs(const common::Value& config) {
  EsIndex = common::ConfigText(config, "elasticsearch_index");
  EsType = common::ConfigText(config, "elasticsearch_type");
  const std::int64_t size = ElasticPoolSize(config);
  Fill(VtEs, "elastic", config, "elasticsearch", "elasticsearch_user", "elasticsearch_password",
       size);
  Fill(VtEs1, "elastic1", config, "elasticsearch1", "elasticsearch1_user",
       "elasticsearch1_password", size);
}

}  // namespace store
