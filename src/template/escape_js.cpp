// JavaScript in <script> bodies and on* attributes: following it (strings, regexps, where a '/'
// divides rather than starts a regexp), and escaping values for it.
#include <fmt/format.h>

#include "common/json.hpp"
#include "template/escape_parts.hpp"

namespace tpl {

// Follows JavaScript text through its lexical contexts and writes values so that they can stand in
// it. TJS scans code up to the next quote, backquote or slash and picks the context after it;
// TJSDelimited takes over inside a string or regexp and hands back to code at the closing
// delimiter. The js field of the context carries between them whether a slash would start a regexp
// or divide, which NextJsCtx works out from the last token. JsReplace escapes text for the inside
// of a literal, while JsValue writes a whole value as an expression.
bool Scanner::IsJsIdentPart(char c) {
  return c == '$' || c == '_' || AsciiAlnum(c) || static_cast<unsigned char>(c) >= 0x80;
}

JsCtx Scanner::NextJsCtx(std::string_view s, JsCtx preceding) {
  while (!s.empty()) {
    const char c = s.back();
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v') {
      s.remove_suffix(1);
    } else if (s.ends_with("\u2028") || s.ends_with("\u2029")) {
      s.remove_suffix(3);
    } else {
      break;
    }
  }
  if (s.empty()) return preceding;
  const char c = s.back();
  const std::size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      // "++" and "--" end operands; "+" and "-" start them.
      std::size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      // An odd run ends in a lone operator: "x++" has a run of two and gives DivOp, "x+" and
      // "x+++" have one and three and give Regexp.
      return ((n - start) & 1) == 1 ? JsCtx::Regexp : JsCtx::DivOp;
    }
    case '.':
      if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JsCtx::DivOp;
      return JsCtx::Regexp;
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case ':':
    case ';':
    case '{':
    case '}':
      return JsCtx::Regexp;
    default: {
      // Takes the whole trailing identifier before comparing, so "return" matches but "myreturn"
      // does not. After ')' or ']' the word is empty, matches no keyword and ends as DivOp.
      std::size_t j = n;
      while (j > 0 && IsJsIdentPart(s[j - 1])) --j;
      const std::string_view word = s.substr(j);
      static constexpr std::string_view kKeywords[] = {
          "break", "case",       "continue", "delete", "do",  "else",   "finally",
          "in",    "instanceof", "return",   "throw",  "try", "typeof", "void",
      };
      for (std::string_view k : kKeywords)
        if (word == k) return JsCtx::Regexp;
      return JsCtx::DivOp;
    }
  }
}

Step Scanner::TJS(Context c, std::string_view s) {
  std::size_t i = s.find_first_of("\"'`/");
  if (i == std::string_view::npos) {
    c.js = NextJsCtx(s, c.js);
    return {c, s.size()};
  }
  c.js = NextJsCtx(s.substr(0, i), c.js);
  switch (s[i]) {
    case '"':
      c.state = State::JSDqStr;
      c.js = JsCtx::Regexp;
      break;
    case '\'':
      c.state = State::JSSqStr;
      c.js = JsCtx::Regexp;
      break;
    case '`':
      c.state = State::JSBqStr;
      c.js = JsCtx::Regexp;
      break;
    default:  // '/'
      if (i + 1 < s.size() && s[i + 1] == '/') {
        c.state = State::JSLineCmt;
        ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        c.state = State::JSBlockCmt;
        ++i;
      } else if (c.js == JsCtx::Regexp) {
        c.state = State::JSRegexp;
      } else if (c.js == JsCtx::DivOp) {
        // The state stays JS, but a division needs an operand next, so a slash after it would
        // start a regexp.
        c.js = JsCtx::Regexp;
      } else {
        return Fail(fmt::format("'/' could start a division or regexp: {}", Quoted(s.substr(i))),
                    s.size());
      }
      break;
  }
  return {c, i + 1};
}

Step Scanner::TJSDelimited(Context c, std::string_view s) {
  std::string_view specials = "\\\"";
  if (c.state == State::JSSqStr) {
    specials = "\\'";
  } else if (c.state == State::JSBqStr) {
    specials = "\\`";
  } else if (c.state == State::JSRegexp) {
    specials = "\\/[]";
  }
  std::size_t k = 0;
  bool in_charset = false;
  while (true) {
    std::size_t i = s.find_first_of(specials, k);
    if (i == std::string_view::npos) break;
    switch (s[i]) {
      case '\\':
        ++i;
        // The byte after a backslash is skipped unread, so an escaped quote does not close the
        // string. When the backslash is the last byte, what it escapes is not in this text, hence
        // the error.
        if (i == s.size()) {
          return Fail(fmt::format("unfinished escape sequence in JS string: {}", Quoted(s)),
                      s.size());
        }
        break;
      case '[':
        in_charset = true;
        break;
      case ']':
        in_charset = false;
        break;
      default:  // the closing delimiter
        // A slash inside brackets is literal, so /[/]/ ends at its third slash. The string sets of
        // specials hold no brackets, which keeps in_charset false for them.
        if (!in_charset) {
          c.state = State::JS;
          c.js = JsCtx::DivOp;
          return {c, i + 1};
        }
        break;
    }
    k = i + 1;
  }
  // The returned context does not record in_charset, so a later call could not resume inside an
  // open bracket.
  if (in_charset) {
    return Fail(fmt::format("unfinished JS regexp charset: {}", Quoted(s)), s.size());
  }
  return {c, s.size()};
}

void JsReplace(std::string& out, std::string_view s, bool regexp) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that the 0xE2 case can match and bytes above 0x7F are not taken for control
    // bytes in the default case.
    const auto c = static_cast<unsigned char>(s[i]);
    std::string_view r;
    std::string hex;
    switch (c) {
      case '\t':
        r = "\\t";
        break;
      case '\n':
        r = "\\n";
        break;
      case '\f':
        r = "\\f";
        break;
      case '\r':
        r = "\\r";
        break;
      // HTML specials as hex escapes, so the output may also stand in an attribute.
      case '"':
        r = "\\u0022";
        break;
      case '`':
        r = "\\u0060";
        break;
      case '&':
        r = "\\u0026";
        break;
      case '\'':
        r = "\\u0027";
        break;
      case '+':
        r = "\\u002b";
        break;
      case '/':
        r = "\\/";
        break;
      case '<':
        r = "\\u003c";
        break;
      case '>':
        r = "\\u003e";
        break;
      case '\\':
        r = "\\\\";
        break;
      case '$':
      case '(':
      case ')':
      case '*':
      case '-':
      case '.':
      case '?':
      case '[':
      case ']':
      case '^':
      case '{':
      case '|':
      case '}':
        if (regexp) {
          // r is only a view, so the built text is kept in hex, which lives until the append
          // below.
          hex = std::string("\\") + static_cast<char>(c);
          r = hex;
        }
        break;
      case 0xE2:
        // U+2028 and U+2029 end lines in JavaScript.
        if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          out.append(s.substr(written, i - written));
          out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
          i += 2;
          written = i + 1;
        }
        continue;
      default:
        if (c < 0x20) {
          hex = fmt::format("\\u{:04x}", c);
          r = hex;
        }
        break;
    }
    if (r.empty()) continue;
    out.append(s.substr(written, i - written));
    out.append(r);
    written = i + 1;
  }
  out.append(s.substr(written));
}

void JsValue(std::string& out, const common::Value& v) {
  const common::JsonEncoded enc = common::EncodeJson(v, common::JsonStyle::Compact);
  if (!enc.ok() || enc.text.empty()) {
    out += " null ";
    return;
  }
  // Keeps identifiers and numbers from running into neighbouring words (x in{{.}}).
  const bool pad =
      Scanner::IsJsIdentPart(enc.text.front()) || Scanner::IsJsIdentPart(enc.text.back());
  // The number 42 becomes " 42 ", while a string begins and ends with quotes and gets no spaces.
  if (pad) out += ' ';
  out += enc.text;
  if (pad) out += ' ';
}

}  // namespace tpl
