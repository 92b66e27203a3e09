/*
 * Hands the pasted body to a new cleaner and returns its result unchanged.
 */
#include "records/detail_clear.hpp"

namespace records {

common::Cleaned detailClear(std::string_view text) {
  return common::NewCut().ClearHtml(text);
}

}  // namespace records
