#include "common/html_clean.hpp"

namespace common {

// Placeholder until the parser-based cleaning lands: the text goes on unchanged.
Cleaned Cut::ClearHtml(std::string_view text) const {
  return Cleaned{std::string(text), {}};
}

Cut NewCut() {
  return Cut{};
}

}  // namespace common
