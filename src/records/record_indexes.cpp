#include "records/record_indexes.hpp"

#include "store/elastic_config.hpp"

namespace records {

std::vector<std::string> RecordIndexes() {
  return {store::EsIndex, "bidding_temp", "bidding_year", "bidding_free"};
}

std::string DeleteIndexEntries(std::string_view id) {
  std::string failures;
  const auto note = [&](std::string_view cluster, std::string_view index,
                        const store::WriteResult& r) {
    if (r.ok) return;
    if (!failures.empty()) failures += "; ";
    failures += std::string(cluster) + "/" + std::string(index) + ": " + r.error;
  };
  note("elasticsearch", store::EsIndex, store::VtEs.DelById(store::EsIndex, id));
  for (const std::string& index : RecordIndexes()) {
    note("elasticsearch1", index, store::VtEs1.DelById(index, id));
  }
  return failures;
}

}  // namespace records
