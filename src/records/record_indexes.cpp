/*
 * Builds a new list on each call, reading store::EsIndex then.
 */
#include "records/record_indexes.hpp"

#include "store/elastic_config.hpp"

namespace records {

std::vector<std::string> RecordIndexes() {
  return {store::EsIndex, "bidding_temp", "bidding_year", "bidding_free"};
}

}  // namespace records
