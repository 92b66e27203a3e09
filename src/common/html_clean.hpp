// HTML cleaning of hand-made record bodies: arbitrary pasted HTML reduced to the markup the public
// site shows (text with "<br/>" line breaks, tables with their structure only). The stored
// `detail` and its fingerprint come out of this, so the output is fixed byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace common {

// The result of one cleaning. A body beyond the cleaner's bounds is refused (refusal says why, in
// words for the operator) instead of being cleaned.
struct Cleaned {
  std::string text;
  std::string refusal;
  bool ok() const { return refusal.empty(); }
};

// The cleaner: compiled patterns and tag lists, read-only after NewCut, so any number of threads
// may clean with one Cut.
class Cut {
 public:
  Cleaned ClearHtml(std::string_view text) const;
};

Cut NewCut();

}  // namespace common
