// The cleaning of a body pasted into the creation form.
#pragma once

#include <string_view>

#include "common/html_clean.hpp"

namespace records {

// ClearHtml of a fresh cleaner: the detail a hand-made record is stored with, or the refusal of
// a body beyond the cleaner's bounds.
common::Cleaned detailClear(std::string_view text);

}  // namespace records
