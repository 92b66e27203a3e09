// URLs in attributes and in CSS url(...): which part of the URL a value lands in, and its
// filtering and %-encoding.
#include <fmt/format.h>

#include "template/escape_parts.hpp"

namespace tpl {

Step Scanner::TURL(Context c, std::string_view s) {
  if (s.find_first_of("#?") != std::string_view::npos) {
    c.url = UrlPart::QueryOrFrag;
  } else if (EatWhiteSpace(s, 0) != s.size() && c.url == UrlPart::None) {
    c.url = UrlPart::PreQuery;
  }
  return {c, s.size()};
}

bool SafeUrl(std::string_view s) {
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view scheme = s.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return true;  // a colon in the path
  return EqualFold(scheme, "http") || EqualFold(scheme, "https") || EqualFold(scheme, "mailto");
}

void UrlProcess(std::string& out, std::string_view s, bool norm) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (c) {
      // Reserved characters keep their meaning in a URL that is only normalized. "'", "(" and
      // ")" are escaped so the URL can stand in quoted attributes and CSS url(...).
      case '!':
      case '#':
      case '$':
      case '&':
      case '*':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '?':
      case '@':
      case '[':
      case ']':
        if (norm) continue;
        break;
      case '-':
      case '.':
      case '_':
      case '~':
        continue;
      case '%':
        // Valid escapes stay when normalizing.
        if (norm && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) continue;
        break;
      default:
        if (AsciiAlnum(c)) continue;
        break;
    }
    out.append(s.substr(written, i - written));
    out += fmt::format("%{:02x}", static_cast<unsigned char>(c));
    written = i + 1;
  }
  out.append(s.substr(written));
}

}  // namespace tpl
