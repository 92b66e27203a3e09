// Finding a record by id, by content fingerprint or by a public article URL.
#pragma once

#include <string>
#include <string_view>

#include <re2/re2.h>

#include "common/value.hpp"

namespace records {

// The URL patterns, made once from the setting site_base_url on first use (after start-up).
struct UrlPatterns {
  RE2 rpreUrl{R"(^https[\w\W]{0,200}link=)"};  // the work-bench prefix up to "link="
  std::string rpre;                            // prefix of public URLs of the kind content
  std::string rpre1;                           // ... bdprivate
  std::string rpre2;                           // ... mailprivate
  RE2 rsuf{R"((.html).*)"};                    // the URL's end from the character before html
  RE2 regpre{R"(.*/(content|bdprivate|mailprivate)/(.*).html)"};  // kind and Article id
};
const UrlPatterns& Patterns();

// The public article URL of a record id (page kind content).
std::string VtHref(std::string_view id);
// Adds vthref to every record of the list.
void createVtHref(common::List& records);

// The record id in a public URL as a lookup receives it (query-escaped, possibly wrapped in a
// work-bench link); "" when none can be read.
std::string IdFromVturl(std::string_view vturl);

}  // namespace records
