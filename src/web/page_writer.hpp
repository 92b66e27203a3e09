// The page writer's compression: which encoding a request gets, and the compressed bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace web {

// The entries of an Accept-Encoding header, trimmed, in order: the first that is exactly
// "gzip" or "deflate" is chosen; "" when none is.
std::string_view ChoosePageEncoding(std::string_view accept_encoding);

// `data` compressed as "gzip" (RFC 1952) or "deflate" (a zlib stream, RFC 1950) at a zlib level
// (1 fastest .. 9 best). Nothing for another encoding or when zlib fails.
std::optional<std::string> Compress(std::string_view data, std::string_view encoding, int level);

struct EncodedPage {
  std::string body;
  std::string_view content_encoding;  // "" when written as is
};

// A rendered page as the page writer sends it: compressed at the fastest level when gzip is
// enabled and the request's Accept-Encoding header (nothing when absent) selects an encoding.
EncodedPage EncodePage(std::string body, std::optional<std::string_view> accept_encoding,
                       bool enable_gzip = true);

}  // namespace web
