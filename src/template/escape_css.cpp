// CSS in <style> bodies and style attributes: following it, and escaping values for it.
#include <fmt/format.h>

#include "template/escape_parts.hpp"

namespace tpl {

namespace {

// Undoes CSS backslash escapes so that CssValueFilter judges the characters a browser would see.
// "\65 xpression" reads hex 65, which is "e", skips the blank and gives "expression".
std::string DecodeCss(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash that ends the text stays as it is, and CssValueFilter then refuses the value for
    // it.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    std::size_t j = i + 1;
    std::uint32_t cp = 0;
    std::size_t k = 0;
    // CSS allows six hex digits at most; a seventh belongs to the text that follows.
    while (j < s.size() && k < 6 && IsHex(s[j])) {
      const char d = s[j];
      cp = cp * 16 + static_cast<std::uint32_t>(d <= '9' ? d - '0' : Lower(d) - 'a' + 10);
      ++j;
      ++k;
    }
    // A backslash before anything but a hex digit stands for that character itself: "\(" is "(".
    if (k == 0) {
      out += s[j];
      i = j;
      continue;
    }
    if (j < s.size() && IsHtmlSpace(s[j])) ++j;  // the one blank that ends an escape
    // The caller looks only for ASCII characters, so one byte outside ASCII can stand for any
    // larger code point.
    out += cp < 0x80 ? static_cast<char>(cp) : '\x80';
    i = j - 1;
  }
  return out;
}

}  // namespace

bool Scanner::IsCssNmchar(char c) {
  // Bytes from 0x80 up count as name characters, so UTF-8 letters are part of a name without being
  // decoded.
  return AsciiAlnum(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// True only when kw is a whole word at the end of b, in either case: " URL" ends with "url", but
// "myurl" does not, since a name character stands before it.
bool Scanner::EndsWithCssKeyword(std::string_view b, std::string_view kw) {
  if (b.size() < kw.size()) return false;
  const std::size_t i = b.size() - kw.size();
  if (i != 0 && IsCssNmchar(b[i - 1])) return false;
  return EqualFold(b.substr(i), kw);
}

Step Scanner::TCSS(Context c, std::string_view s) {
  // Looks for the next character that can open a url(), a string or a comment, and returns as soon
  // as one does. Other "(" and "/" are passed over; if nothing opens, the whole text is read and c
  // stays.
  std::size_t k = 0;
  while (true) {
    const std::size_t i = s.find_first_of("(\"'/", k);
    if (i == std::string_view::npos) return {c, s.size()};
    switch (s[i]) {
      case '(': {
        std::string_view p = s.substr(0, i);
        while (!p.empty() && IsHtmlSpace(p.back())) p.remove_suffix(1);
        if (EndsWithCssKeyword(p, "url")) {
          // The blanks after "(" are skipped to see whether a quote follows, because the three
          // forms end differently: at their own quote, or at a blank or ")".
          std::size_t j = EatWhiteSpace(s, i + 1);
          c.url = UrlPart::None;
          if (j != s.size() && s[j] == '"') {
            c.state = State::CSSDqURL;
            ++j;
          } else if (j != s.size() && s[j] == '\'') {
            c.state = State::CSSSqURL;
            ++j;
          } else {
            c.state = State::CSSURL;
          }
          return {c, j};
        }
        break;
      }
      case '/':
        if (i + 1 < s.size()) {
          if (s[i + 1] == '/') {
            c.state = State::CSSLineCmt;
            return {c, i + 2};
          }
          if (s[i + 1] == '*') {
            c.state = State::CSSBlockCmt;
            return {c, i + 2};
          }
        }
        break;
      case '"':
        c.state = State::CSSDqStr;
        // Strings track a URL part too, as Action picks their escapers by it. It is reset here so
        // that nothing is left over from an earlier string.
        c.url = UrlPart::None;
        return {c, i + 1};
      default:  // '\''
        c.state = State::CSSSqStr;
        c.url = UrlPart::None;
        return {c, i + 1};
    }
    k = i + 1;
  }
}

// Follows a string or url() to its end character and then returns to CSS. An escaped character is
// stepped over, so `\"` does not close the string.
Step Scanner::TCSSStr(Context c, std::string_view s) {
  std::string_view end_and_esc;
  switch (c.state) {
    case State::CSSDqStr:
    case State::CSSDqURL:
      end_and_esc = "\\\"";
      break;
    case State::CSSSqStr:
    case State::CSSSqURL:
      end_and_esc = "\\'";
      break;
    default:  // unquoted url(...) ends at white space or ")"
      end_and_esc = "\\\t\n\f\r )";
      break;
  }
  std::size_t k = 0;
  while (true) {
    std::size_t i = s.find_first_of(end_and_esc, k);
    if (i == std::string_view::npos) {
      // No end in this text, so the rest is still inside. TURL updates the URL part, on which an
      // action that follows depends.
      const Step st = TURL(c, s.substr(k));
      return {st.c, k + st.n};
    }
    if (s[i] == '\\') {
      ++i;
      // The escaped character would have to come from whatever follows the text, possibly an
      // action's value, so this is an error.
      if (i == s.size()) {
        return Fail(fmt::format("unfinished escape sequence in CSS string: {}", Quoted(s)),
                    s.size());
      }
    } else {
      c.state = State::CSS;
      return {c, i + 1};
    }
    // Text up to and including the escaped character passes through TURL as well, so the URL part
    // is current when the scan goes on behind it.
    c = TURL(c, s.substr(0, i + 1)).c;
    k = i + 1;
  }
}

// Judges the decoded copy but writes s itself, unchanged. It does not mend a value: the first
// refused character replaces the whole with the failsafe text. "10px" passes; "red;x" is refused
// at the ";".
void CssValueFilter(std::string& out, std::string_view s) {
  const std::string b = DecodeCss(s);
  std::string id;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const char c = b[i];
    switch (c) {
      case '\0':
      case '"':
      case '\'':
      case '(':
      case ')':
      case '/':
      case ';':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '`':
      case '{':
      case '}':
      case '<':
      case '>':
        out += kFailsafe;
        return;
      case '-':
        // "--" belongs to <!-- and -->, never to a value.
        if (i != 0 && b[i - 1] == '-') {
          out += kFailsafe;
          return;
        }
        id += c;
        break;
      default:
        // Blanks and bytes outside ASCII are left out of id, so "exp ression" is still seen as
        // "expression" below.
        if (static_cast<unsigned char>(c) < 0x80 && Scanner::IsCssNmchar(c)) id += Lower(c);
        break;
    }
  }
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
    out += kFailsafe;
    return;
  }
  out += s;
}

// Runs of ordinary characters are copied in one piece: `written` is the first byte not yet copied,
// moved past each replaced character.
void CssEscape(std::string& out, std::string_view s) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::string_view r;
    switch (s[i]) {
      case '\0':
        r = "\\0";
        break;
      case '\t':
        r = "\\9";
        break;
      case '\n':
        r = "\\a";
        break;
      case '\f':
        r = "\\c";
        break;
      case '\r':
        r = "\\d";
        break;
      case '"':
        r = "\\22";
        break;
      case '&':
        r = "\\26";
        break;
      case '\'':
        r = "\\27";
        break;
      case '(':
        r = "\\28";
        break;
      case ')':
        r = "\\29";
        break;
      case '+':
        r = "\\2b";
        break;
      case '/':
        r = "\\2f";
        break;
      case ':':
        r = "\\3a";
        break;
      case ';':
        r = "\\3b";
        break;
      case '<':
        r = "\\3c";
        break;
      case '>':
        r = "\\3e";
        break;
      case '\\':
        r = "\\\\";
        break;
      case '{':
        r = "\\7b";
        break;
      case '}':
        r = "\\7d";
        break;
      default:
        break;
    }
    if (r.empty()) continue;
    out.append(s.substr(written, i - written));
    out.append(r);
    written = i + 1;
    // A hex escape swallows one following blank and any following hex digit: separate them.
    if (r != "\\\\" && (written == s.size() || IsHex(s[written]) || IsHtmlSpace(s[written]))) {
      out += ' ';
    }
  }
  out.append(s.substr(written));
}

}  // namespace tpl
