// Base64 and URL escaping: the one codec of each kind, for the forms, the stores, the mail
// requests and the Article ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

// Standard Base64 (RFC 4648, "+" "/" and "=" fill).
std::string Base64Encode(std::string_view bytes);
// Invalid text decodes to the bytes of the complete groups before the first invalid character.
std::string Base64Decode(std::string_view text);

// Percent-encoding: letters, digits, "-_.~" and the bytes of `keep` stay, every other byte
// becomes "%XX" with upper-case digits.
std::string PercentEncode(std::string_view s, std::string_view keep = {});
// URL query component escaping: as PercentEncode, but a blank becomes "+".
std::string QueryEscape(std::string_view s);
// "%XX" gives its byte and, when plus_is_blank, "+" a blank; a malformed escape gives nothing.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_blank);
// Query component unescaping: "%XX" gives its byte and "+" a blank.
inline std::optional<std::string> QueryUnescape(std::string_view s) {
  return PercentDecode(s, true);
}

}  // namespace common
