// HTML cleaning of hand-made record bodies: arbitrary pasted HTML reduced to the markup the public
// site shows (text with "<br/>" line breaks, tables with their structure only). The stored
// `detail` and its fingerprint come out of this, so the output is fixed byte for byte.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace common {

// Bodies the cleaner takes on. Real ones reach a few MB and a few hundred levels of nesting; past
// these the parse would cost the process more than any record is worth.
inline constexpr std::size_t kCleanMaxBytes = 5u << 20;
inline constexpr std::size_t kCleanMaxNesting = 1000;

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

 private:
  struct Patterns;
  explicit Cut(std::shared_ptr<const Patterns> patterns) : patterns_(std::move(patterns)) {}
  friend Cut NewCut();

  std::shared_ptr<const Patterns> patterns_;
};

Cut NewCut();

// Whether a body written by hand holds markup that would run in a reader's browser: a script
// element, an event-handler attribute (on…=) or a javascript: URL. The body is parsed as a browser
// parses it (so entities in attribute values count as what they stand for); one past the
// cleaner's bounds is looked at as it stands, which finds more, never less.
bool HasActiveContent(std::string_view body);

}  // namespace common
