#include "template/escape.hpp"

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log.hpp"

namespace tpl {

namespace {

constexpr std::string_view kFailsafe = "ZgotmplZ";
// Named templates calling each other this deep are a runaway recursion, not a page.
constexpr int kMaxCallDepth = 200;

bool IsHtmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool AsciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool AsciiAlnum(char c) {
  return AsciiAlpha(c) || (c >= '0' && c <= '9');
}
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}
bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string Quoted(std::string_view s, std::size_t max = 32) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size() && i < max; ++i) {
    const char c = s[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// ---------------------------------------------------------------------------------------------
// Attribute kinds

enum class ContentType : std::uint8_t { Plain, URL, CSS, JS, Html };

ContentType AttrType(std::string_view name) {
  if (name.starts_with("data-")) {
    // data-action, data-src... are still URLs to the scripts that read them.
    name.remove_prefix(5);
  } else if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    if (name.substr(0, colon) == "xmlns") return ContentType::URL;
    name.remove_prefix(colon + 1);  // xlink:href is href
  }
  static constexpr std::string_view kUrl[] = {
      "action", "archive",    "background", "cite",   "classid",  "codebase",
      "data",   "formaction", "href",       "icon",   "longdesc", "manifest",
      "poster", "profile",    "src",        "srcset", "usemap",   "xmlns",
  };
  for (std::string_view u : kUrl)
    if (name == u) return ContentType::URL;
  if (name == "style") return ContentType::CSS;
  if (name == "srcdoc") return ContentType::Html;
  if (name.starts_with("on")) return ContentType::JS;
  // Custom attributes holding addresses: data-url, g:tweetUrl, imgsrc...
  if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
      name.find("url") != std::string_view::npos) {
    return ContentType::URL;
  }
  return ContentType::Plain;
}

bool IsJsType(std::string_view mime) {
  // "text/javascript; charset=utf-8" counts by its type alone.
  if (const auto semi = mime.find(';'); semi != std::string_view::npos) mime = mime.substr(0, semi);
  while (!mime.empty() && IsHtmlSpace(mime.front())) mime.remove_prefix(1);
  while (!mime.empty() && IsHtmlSpace(mime.back())) mime.remove_suffix(1);
  const std::string m = ToLower(mime);
  static constexpr std::string_view kJs[] = {
      "application/ecmascript",
      "application/javascript",
      "application/json",
      "application/ld+json",
      "application/x-ecmascript",
      "application/x-javascript",
      "module",
      "text/ecmascript",
      "text/javascript",
      "text/javascript1.0",
      "text/javascript1.1",
      "text/javascript1.2",
      "text/javascript1.3",
      "text/javascript1.4",
      "text/javascript1.5",
      "text/jscript",
      "text/livescript",
      "text/x-ecmascript",
      "text/x-javascript",
  };
  for (std::string_view j : kJs)
    if (m == j) return true;
  return false;
}

State ElementContent(Element e) {
  switch (e) {
    case Element::Script:
      return State::JS;
    case Element::Style:
      return State::CSS;
    case Element::Textarea:
    case Element::Title:
      return State::RCDATA;
    case Element::None:
      break;
  }
  return State::Text;
}

State AttrStart(AttrKind a) {
  switch (a) {
    case AttrKind::Script:
      return State::JS;
    case AttrKind::Style:
      return State::CSS;
    case AttrKind::URL:
      return State::URL;
    default:
      return State::Attr;
  }
}

std::string_view ElementName(Element e) {
  switch (e) {
    case Element::Script:
      return "script";
    case Element::Style:
      return "style";
    case Element::Textarea:
      return "textarea";
    case Element::Title:
      return "title";
    case Element::None:
      break;
  }
  return "";
}

bool IsComment(State s) {
  return s == State::HtmlCmt || s == State::JSBlockCmt || s == State::JSLineCmt ||
         s == State::CSSBlockCmt || s == State::CSSLineCmt;
}

// ---------------------------------------------------------------------------------------------
// Transitions: each consumes a prefix of the text and gives the context after it.

struct Step {
  Context c;
  std::size_t n;
};

class Scanner {
 public:
  std::string err;

 private:
  const char* memo_end_ = nullptr;
  const char* memo_from_ = nullptr;
  const char* memo_found_ = nullptr;
  Element memo_element_ = Element::None;

 public:
  Step Fail(std::string msg, std::size_t n) {
    if (err.empty()) err = std::move(msg);
    Context c;
    c.state = State::Error;
    return {c, n};
  }

  std::size_t EatWhiteSpace(std::string_view s, std::size_t i) const {
    while (i < s.size() && IsHtmlSpace(s[i])) ++i;
    return i;
  }

  std::pair<std::size_t, Element> EatTagName(std::string_view s, std::size_t i) const {
    if (i == s.size() || !AsciiAlpha(s[i])) return {i, Element::None};
    std::size_t j = i + 1;
    while (j < s.size()) {
      const char x = s[j];
      if (AsciiAlnum(x)) {
        ++j;
        continue;
      }
      // "x-y" and "x:y", but not "x-", "-y" or "x--y".
      if ((x == ':' || x == '-') && j + 1 < s.size() && AsciiAlnum(s[j + 1])) {
        j += 2;
        continue;
      }
      break;
    }
    const std::string name = ToLower(s.substr(i, j - i));
    Element e = Element::None;
    if (name == "script") {
      e = Element::Script;
    } else if (name == "style") {
      e = Element::Style;
    } else if (name == "textarea") {
      e = Element::Textarea;
    } else if (name == "title") {
      e = Element::Title;
    }
    return {j, e};
  }

  // Index just past the attribute name starting at i; npos after an error.
  std::size_t EatAttrName(std::string_view s, std::size_t i) {
    for (std::size_t j = i; j < s.size(); ++j) {
      switch (s[j]) {
        case ' ':
        case '\t':
        case '\n':
        case '\f':
        case '\r':
        case '=':
        case '>':
          return j;
        case '\'':
        case '"':
        case '<':
          // Legal to browsers but a sure sign of a broken template.
          Fail(fmt::format("{} in attribute name: {}", Quoted(s.substr(j, 1)), Quoted(s)), 0);
          return std::string_view::npos;
        default:
          break;
      }
    }
    return s.size();
  }

  Step TText(Context c, std::string_view s) {
    std::size_t k = 0;
    while (true) {
      std::size_t i = s.find('<', k);
      if (i == std::string_view::npos || i + 1 == s.size()) return {c, s.size()};
      if (s.substr(i, 4) == "<!--") {
        Context d;
        d.state = State::HtmlCmt;
        return {d, i + 4};
      }
      ++i;
      bool end = false;
      if (s[i] == '/') {
        if (i + 1 == s.size()) return {c, s.size()};
        end = true;
        ++i;
      }
      auto [j, e] = EatTagName(s, i);
      if (j != i) {
        Context d;
        d.state = State::Tag;
        d.element = end ? Element::None : e;
        return {d, j};
      }
      k = j;
    }
  }

  Step TTag(Context c, std::string_view s) {
    const std::size_t i = EatWhiteSpace(s, 0);
    if (i == s.size()) return {c, s.size()};
    if (s[i] == '>') {
      Context d;
      d.state = ElementContent(c.element);
      d.element = c.element;
      return {d, i + 1};
    }
    const std::size_t j = EatAttrName(s, i);
    if (j == std::string_view::npos) return Fail(err, s.size());
    if (i == j) {
      return Fail(
          fmt::format("expected space, attr name, or end of tag, but got {}", Quoted(s.substr(i))),
          s.size());
    }
    const std::string name = ToLower(s.substr(i, j - i));
    Context d;
    d.element = c.element;
    if (c.element == Element::Script && name == "type") {
      d.attr = AttrKind::ScriptType;
    } else {
      switch (AttrType(name)) {
        case ContentType::URL:
          d.attr = AttrKind::URL;
          break;
        case ContentType::CSS:
          d.attr = AttrKind::Style;
          break;
        case ContentType::JS:
          d.attr = AttrKind::Script;
          break;
        case ContentType::Html:
          d.attr = AttrKind::Html;
          break;
        case ContentType::Plain:
          break;
      }
    }
    d.state = j == s.size() ? State::AttrName : State::AfterName;
    return {d, j};
  }

  Step TAttrName(Context c, std::string_view s) {
    const std::size_t i = EatAttrName(s, 0);
    if (i == std::string_view::npos) return Fail(err, s.size());
    if (i != s.size()) c.state = State::AfterName;
    return {c, i};
  }

  Step TAfterName(Context c, std::string_view s) {
    const std::size_t i = EatWhiteSpace(s, 0);
    if (i == s.size()) return {c, s.size()};
    if (s[i] != '=') {
      // A valueless attribute, or the end of the tag.
      c.state = State::Tag;
      return {c, i};
    }
    c.state = State::BeforeValue;
    return {c, i + 1};
  }

  Step TBeforeValue(Context c, std::string_view s) {
    std::size_t i = EatWhiteSpace(s, 0);
    if (i == s.size()) return {c, s.size()};
    Delim d = Delim::SpaceOrTagEnd;
    if (s[i] == '\'') {
      d = Delim::SingleQuote;
      ++i;
    } else if (s[i] == '"') {
      d = Delim::DoubleQuote;
      ++i;
    }
    c.state = AttrStart(c.attr);
    c.delim = d;
    return {c, i};
  }

  Step THtmlCmt(Context c, std::string_view s) {
    const std::size_t i = s.find("-->");
    if (i != std::string_view::npos) return {Context{}, i + 3};
    return {c, s.size()};
  }

  // Index of the end tag "</name" (followed by a separator) in s, npos when none.
  static std::size_t IndexTagEnd(std::string_view s, std::string_view tag) {
    std::size_t from = 0;
    while (true) {
      const std::size_t i = s.find("</", from);
      if (i == std::string_view::npos) return i;
      const std::size_t t = i + 2;
      if (t + tag.size() <= s.size() && EqualFold(s.substr(t, tag.size()), tag)) {
        const std::size_t after = t + tag.size();
        if (after < s.size()) {
          const char sep = s[after];
          if (sep == '>' || sep == '/' || IsHtmlSpace(sep)) return i;
        }
      }
      from = i + 2;
    }
  }

  // In raw-text elements, everything up to the element's end tag belongs to the element; the
  // browser ends it there even inside what looks like a script string.
  Step TSpecialTagEnd(Context c, std::string_view s) {
    if (c.element != Element::None) {
      const char* at = FindTagEnd(s, c.element);
      if (at) return {Context{}, static_cast<std::size_t>(at - s.data())};
    }
    return {c, s.size()};
  }

  // The end tag in s. A script is scanned token by token, each time from a later suffix of the
  // same text, so the last search is remembered to keep the scan linear.
  const char* FindTagEnd(std::string_view s, Element e) {
    const char* end = s.data() + s.size();
    if (memo_end_ == end && memo_element_ == e && memo_from_ <= s.data() &&
        (memo_found_ == nullptr || memo_found_ >= s.data())) {
      return memo_found_;
    }
    const std::size_t i = IndexTagEnd(s, ElementName(e));
    memo_end_ = end;
    memo_element_ = e;
    memo_from_ = s.data();
    memo_found_ = i == std::string_view::npos ? nullptr : s.data() + i;
    return memo_found_;
  }

  Step TURL(Context c, std::string_view s) {
    if (s.find_first_of("#?") != std::string_view::npos) {
      c.url = UrlPart::QueryOrFrag;
    } else if (EatWhiteSpace(s, 0) != s.size() && c.url == UrlPart::None) {
      c.url = UrlPart::PreQuery;
    }
    return {c, s.size()};
  }

  static bool IsJsIdentPart(char c) {
    return c == '$' || c == '_' || AsciiAlnum(c) || static_cast<unsigned char>(c) >= 0x80;
  }

  // Whether a '/' after s starts a regexp or divides.
  static JsCtx NextJsCtx(std::string_view s, JsCtx preceding) {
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

  Step TJS(Context c, std::string_view s) {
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
          c.js = JsCtx::Regexp;
        } else {
          return Fail(fmt::format("'/' could start a division or regexp: {}", Quoted(s.substr(i))),
                      s.size());
        }
        break;
    }
    return {c, i + 1};
  }

  Step TJSDelimited(Context c, std::string_view s) {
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
          if (!in_charset) {
            c.state = State::JS;
            c.js = JsCtx::DivOp;
            return {c, i + 1};
          }
          break;
      }
      k = i + 1;
    }
    if (in_charset) {
      return Fail(fmt::format("unfinished JS regexp charset: {}", Quoted(s)), s.size());
    }
    return {c, s.size()};
  }

  Step TBlockCmt(Context c, std::string_view s) {
    const std::size_t i = s.find("*/");
    if (i == std::string_view::npos) return {c, s.size()};
    c.state = c.state == State::JSBlockCmt ? State::JS : State::CSS;
    return {c, i + 2};
  }

  Step TLineCmt(Context c, std::string_view s) {
    const bool js = c.state == State::JSLineCmt;
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
      const char ch = s[i];
      if (ch == '\n' || ch == '\r') break;
      if (!js && ch == '\f') break;
      // U+2028 and U+2029 end lines in JavaScript too.
      if (js && ch == '\xE2' && (s.substr(i, 3) == "\u2028" || s.substr(i, 3) == "\u2029")) break;
    }
    if (i == s.size()) return {c, s.size()};
    // The line end itself belongs to the code again.
    c.state = js ? State::JS : State::CSS;
    return {c, i};
  }

  static bool IsCssNmchar(char c) {
    return AsciiAlnum(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
  }

  static bool EndsWithCssKeyword(std::string_view b, std::string_view kw) {
    if (b.size() < kw.size()) return false;
    const std::size_t i = b.size() - kw.size();
    if (i != 0 && IsCssNmchar(b[i - 1])) return false;
    return EqualFold(b.substr(i), kw);
  }

  Step TCSS(Context c, std::string_view s) {
    std::size_t k = 0;
    while (true) {
      const std::size_t i = s.find_first_of("(\"'/", k);
      if (i == std::string_view::npos) return {c, s.size()};
      switch (s[i]) {
        case '(': {
          std::string_view p = s.substr(0, i);
          while (!p.empty() && IsHtmlSpace(p.back())) p.remove_suffix(1);
          if (EndsWithCssKeyword(p, "url")) {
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

  Step TCSSStr(Context c, std::string_view s) {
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
        const Step st = TURL(c, s.substr(k));
        return {st.c, k + st.n};
      }
      if (s[i] == '\\') {
        ++i;
        if (i == s.size()) {
          return Fail(fmt::format("unfinished escape sequence in CSS string: {}", Quoted(s)),
                      s.size());
        }
      } else {
        c.state = State::CSS;
        return {c, i + 1};
      }
      c = TURL(c, s.substr(0, i + 1)).c;
      k = i + 1;
    }
  }

  Step Transition(Context c, std::string_view s) {
    switch (c.state) {
      case State::Text:
        return TText(c, s);
      case State::Tag:
        return TTag(c, s);
      case State::AttrName:
        return TAttrName(c, s);
      case State::AfterName:
        return TAfterName(c, s);
      case State::BeforeValue:
        return TBeforeValue(c, s);
      case State::HtmlCmt:
        return THtmlCmt(c, s);
      case State::RCDATA:
        return TSpecialTagEnd(c, s);
      case State::Attr:
        return {c, s.size()};
      case State::URL:
        return TURL(c, s);
      case State::JS:
        return TJS(c, s);
      case State::JSDqStr:
      case State::JSSqStr:
      case State::JSBqStr:
      case State::JSRegexp:
        return TJSDelimited(c, s);
      case State::JSBlockCmt:
      case State::CSSBlockCmt:
        return TBlockCmt(c, s);
      case State::JSLineCmt:
      case State::CSSLineCmt:
        return TLineCmt(c, s);
      case State::CSS:
        return TCSS(c, s);
      case State::CSSDqStr:
      case State::CSSSqStr:
      case State::CSSDqURL:
      case State::CSSSqURL:
      case State::CSSURL:
        return TCSSStr(c, s);
      case State::Error:
        break;
    }
    return {c, s.size()};
  }

  // The context after a prefix of s, cutting at the end of an attribute value or of a raw-text
  // element first.
  Step AfterText(Context c, std::string_view s) {
    if (c.delim == Delim::None) {
      const Step end = TSpecialTagEnd(c, s);
      if (end.n == 0) return end;  // at the end tag: everything before it is consumed
      return Transition(c, s.substr(0, end.n));
    }
    std::string_view ends = c.delim == Delim::DoubleQuote   ? "\""
                            : c.delim == Delim::SingleQuote ? "'"
                                                            : " \t\n\f\r>";
    std::size_t i = s.find_first_of(ends);
    if (i == std::string_view::npos) i = s.size();
    if (c.delim == Delim::SpaceOrTagEnd) {
      // Browsers disagree on where such a value ends.
      const std::size_t j = s.substr(0, i).find_first_of("\"'<=`");
      if (j != std::string_view::npos) {
        return Fail(
            fmt::format("{} in unquoted attr: {}", Quoted(s.substr(j, 1)), Quoted(s.substr(0, i))),
            s.size());
      }
    }
    if (i == s.size()) {
      // Still inside the value: follow its decoded text, as the browser hands it to the
      // script, style or URL parser.
      const std::string decoded = DecodeEntities(s);
      std::string_view u = decoded;
      while (!u.empty()) {
        const Step st = Transition(c, u);
        c = st.c;
        if (c.state == State::Error) return {c, s.size()};
        u.remove_prefix(st.n);
      }
      return {c, s.size()};
    }
    Element element = c.element;
    // <script type="text/template"> holds no script.
    if (c.state == State::Attr && c.element == Element::Script && c.attr == AttrKind::ScriptType &&
        !IsJsType(s.substr(0, i))) {
      element = Element::None;
    }
    if (c.delim != Delim::SpaceOrTagEnd) ++i;  // the closing quote
    Context d;
    d.state = State::Tag;
    d.element = element;
    return {d, i};
  }

  static std::string DecodeEntities(std::string_view s) {
    if (s.find('&') == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '&') {
        out += s[i];
        continue;
      }
      std::size_t j = i + 1;
      if (j < s.size() && s[j] == '#') {
        ++j;
        const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
        if (hex) ++j;
        std::uint32_t cp = 0;
        const std::size_t digits_at = j;
        while (j < s.size() && (hex ? IsHex(s[j]) : (s[j] >= '0' && s[j] <= '9')) &&
               cp < 0x110000) {
          const char d = s[j];
          const std::uint32_t v = d <= '9' ? d - '0' : (Lower(d) - 'a' + 10);
          cp = cp * (hex ? 16 : 10) + v;
          ++j;
        }
        if (j == digits_at) {
          out += '&';
          continue;
        }
        if (j < s.size() && s[j] == ';') ++j;
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else {
          out += '\x80';  // a non-ASCII character: nothing that changes the context
        }
        i = j - 1;
        continue;
      }
      static constexpr std::pair<std::string_view, char> kNamed[] = {
          {"quot;", '"'}, {"apos;", '\''}, {"amp;", '&'},   {"lt;", '<'},
          {"gt;", '>'},   {"sol;", '/'},   {"num;", '#'},   {"quest;", '?'},
          {"lpar;", '('}, {"rpar;", ')'},  {"colon;", ':'},
      };
      bool done = false;
      for (const auto& [name, ch] : kNamed) {
        if (s.substr(j, name.size()) == name) {
          out += ch;
          i = j + name.size() - 1;
          done = true;
          break;
        }
      }
      if (!done) out += '&';
    }
    return out;
  }
};

Context ErrorContext() {
  Context c;
  c.state = State::Error;
  return c;
}

// In `<a {{.}}` the action writes an attribute; in `<a x={{.}}` an unquoted value; in
// `<a x {{.}}` a new attribute name.
Context Nudge(Context c) {
  switch (c.state) {
    case State::Tag:
      c.state = State::AttrName;
      break;
    case State::BeforeValue:
      c.state = AttrStart(c.attr);
      c.delim = Delim::SpaceOrTagEnd;
      c.attr = AttrKind::None;
      break;
    case State::AfterName:
      c.state = State::AttrName;
      c.attr = AttrKind::None;
      break;
    default:
      break;
  }
  return c;
}

std::string_view StateName(State s) {
  static constexpr std::string_view kNames[] = {
      "Text",       "Tag",         "AttrName",   "AfterName", "BeforeValue", "HTMLCmt",  "RCDATA",
      "Attr",       "URL",         "JS",         "JSDqStr",   "JSSqStr",     "JSBqStr",  "JSRegexp",
      "JSBlockCmt", "JSLineCmt",   "CSS",        "CSSDqStr",  "CSSSqStr",    "CSSDqURL", "CSSSqURL",
      "CSSURL",     "CSSBlockCmt", "CSSLineCmt", "Error",
  };
  return kNames[static_cast<std::size_t>(s)];
}

// ---------------------------------------------------------------------------------------------
// The analysis

class Escaper {
 public:
  Escaper(const Set& set, Analysis& an) : set_(set), an_(an) {}

  std::uint32_t Instantiate(std::uint32_t tree, Context c, Context& out) {
    for (std::size_t i = 0; i < an_.instances.size(); ++i) {
      Instance& in = an_.instances[i];
      if (in.tree != tree || !(in.start == c)) continue;
      if (!in.done) {
        // A recursive call: assume the template ends where it began, and check that below.
        in.recursed = true;
        out = c;
      } else {
        out = in.out;
      }
      return static_cast<std::uint32_t>(i);
    }
    const auto idx = static_cast<std::uint32_t>(an_.instances.size());
    Instance in;
    in.tree = tree;
    in.start = c;
    in.ann.resize(set_.nodes.size());
    an_.instances.push_back(std::move(in));
    if (++depth_ > kMaxCallDepth) {
      out = Fail(tree, 0, "template calls nested too deeply");
      --depth_;
      return idx;
    }
    const std::uint32_t saved_tree = tree_;
    tree_ = tree;
    Context r = List(idx, c, set_.trees[tree].root);
    tree_ = saved_tree;
    --depth_;
    if (r.state != State::Error && an_.instances[idx].recursed && !(r == c)) {
      r = Fail(tree, 0,
               fmt::format("cannot compute output context for template {}", set_.trees[tree].name));
    }
    an_.instances[idx].out = r;
    an_.instances[idx].done = true;
    out = r;
    return idx;
  }

  Context Fail(std::uint32_t tree, std::uint32_t line, std::string_view msg) {
    if (an_.error.empty()) {
      const std::string_view name = set_.trees[tree == kNone ? 0 : tree].name;
      an_.error = line ? fmt::format("html/template:{}:{}: {}", name, line, msg)
                       : fmt::format("html/template:{}: {}", name, msg);
    }
    return ErrorContext();
  }
  Context Fail(std::uint32_t line, std::string_view msg) { return Fail(tree_, line, msg); }

 private:
  Ann& AnnOf(std::uint32_t inst, std::uint32_t node) { return an_.instances[inst].ann[node]; }

  Context List(std::uint32_t inst, Context c, std::uint32_t head) {
    for (std::uint32_t n = head; n != kNone && c.state != State::Error; n = set_.nodes[n].next) {
      c = NodeCtx(inst, c, n);
    }
    return c;
  }

  Context NodeCtx(std::uint32_t inst, Context c, std::uint32_t n) {
    switch (set_.nodes[n].kind) {
      case NodeKind::Text:
        return Text(inst, c, n);
      case NodeKind::Action:
        return Action(inst, c, n);
      case NodeKind::If:
        return Branch(inst, c, n, "if");
      case NodeKind::With:
        return Branch(inst, c, n, "with");
      case NodeKind::Range:
        return Range(inst, c, n);
      case NodeKind::Template:
        return Call(inst, c, n);
    }
    return c;
  }

  Context Text(std::uint32_t inst, Context c, std::uint32_t n) {
    const Node& node = set_.nodes[n];
    const std::string_view s = node.text;
    Scanner sc;
    std::size_t i = 0, written = 0;
    std::string kept;
    while (i != s.size()) {
      const Step st = sc.AfterText(c, s.substr(i));
      const std::size_t i1 = i + st.n;
      if (st.c.state == State::Error) return Fail(node.line, sc.err);
      // HTML comments of the template are dropped from the page.
      if (c.state != State::HtmlCmt && st.c.state == State::HtmlCmt) {
        kept.append(s.substr(written, i1 - 4 - written));
        written = i1;
      } else if (c.state == State::HtmlCmt) {
        written = i1;
      }
      if (i1 == i && st.c == c) return Fail(node.line, "internal error: no progress in text");
      c = st.c;
      i = i1;
    }
    Ann& a = AnnOf(inst, n);
    a.ref = kNone;
    if (written != 0) {
      if (c.state != State::HtmlCmt) kept.append(s.substr(written));
      an_.texts.push_back(std::move(kept));
      a.ref = static_cast<std::uint32_t>(an_.texts.size() - 1);
    }
    return c;
  }

  Context Action(std::uint32_t inst, Context c, std::uint32_t n) {
    const Node& node = set_.nodes[n];
    if (set_.pipes[node.pipe].ndecl > 0) return c;  // an assignment writes nothing
    if (c.state == State::AttrName) {
      // `<a hr{{.}}=...>` would let the value choose an attribute (href) whose kind the
      // analysis has already decided otherwise.
      return Fail(node.line, "an action may not continue an attribute name");
    }
    c = Nudge(c);
    Ann a;
    auto push = [&a](Esc e) { a.esc[a.n++] = e; };
    switch (c.state) {
      case State::URL:
      case State::CSSDqStr:
      case State::CSSSqStr:
      case State::CSSDqURL:
      case State::CSSSqURL:
      case State::CSSURL:
        switch (c.url) {
          case UrlPart::None:
            push(Esc::UrlFilter);
            [[fallthrough]];
          case UrlPart::PreQuery:
            push(c.state == State::CSSDqStr || c.state == State::CSSSqStr ? Esc::CssEscape
                                                                          : Esc::UrlNorm);
            break;
          case UrlPart::QueryOrFrag:
            push(Esc::UrlEscape);
            break;
          case UrlPart::Unknown:
            return Fail(node.line, "an action appears in an ambiguous context within a URL");
        }
        break;
      case State::JS:
        push(Esc::JsVal);
        c.js = JsCtx::DivOp;  // a '/' after a value divides
        break;
      case State::JSDqStr:
      case State::JSSqStr:
        push(Esc::JsStr);
        break;
      case State::JSBqStr:
        return Fail(node.line, "an action appears in a JS template literal");
      case State::JSRegexp:
        push(Esc::JsRegexp);
        break;
      case State::CSS:
        push(Esc::CssValue);
        break;
      case State::Text:
        push(Esc::Html);
        break;
      case State::RCDATA:
        push(Esc::Rcdata);
        break;
      case State::Attr:
        // srcdoc holds a page of its own: escape for it, then for the attribute.
        if (c.attr == AttrKind::Html) push(Esc::Html);
        break;
      case State::AttrName:
      case State::Tag:
        c.state = State::AttrName;
        push(Esc::Name);
        break;
      case State::HtmlCmt:
      case State::JSBlockCmt:
      case State::JSLineCmt:
      case State::CSSBlockCmt:
      case State::CSSLineCmt:
        push(Esc::Comment);
        break;
      default:
        return Fail(node.line, fmt::format("unexpected context {}", Describe(c)));
    }
    if (!IsComment(c.state)) {
      if (c.delim == Delim::SpaceOrTagEnd) {
        push(Esc::NoSpace);
      } else if (c.delim != Delim::None) {
        push(Esc::Attr);
      }
    }
    AnnOf(inst, n) = a;
    return c;
  }

  Context Join(Context a, Context b, std::uint32_t line, std::string_view what) {
    if (a.state == State::Error) return a;
    if (b.state == State::Error) return b;
    if (a == b) return a;
    Context c = a;
    c.url = b.url;
    if (c == b) {
      // Before any text of the URL or after some of its path, a value gets at least the
      // scheme check and the normalizing; after "?" or "#" it would need more.
      const bool start_or_path = (a.url == UrlPart::None || a.url == UrlPart::PreQuery) &&
                                 (b.url == UrlPart::None || b.url == UrlPart::PreQuery);
      c.url = start_or_path ? UrlPart::None : UrlPart::Unknown;
      return c;
    }
    c = a;
    c.js = b.js;
    if (c == b) {
      c.js = JsCtx::Unknown;
      return c;
    }
    // <p title={{if .C}}{{.}}{{end}} ends in an unquoted value either way.
    const Context na = Nudge(a), nb = Nudge(b);
    if (!(na == a && nb == b)) {
      std::string saved = an_.error;
      const Context j = Join(na, nb, line, what);
      if (j.state != State::Error) return j;
      an_.error = std::move(saved);
    }
    return Fail(line, fmt::format("{{{{{}}}}} branches end in different contexts: {}, {}", what,
                                  Describe(a), Describe(b)));
  }

  Context Branch(std::uint32_t inst, Context c, std::uint32_t n, std::string_view what) {
    const Node& node = set_.nodes[n];
    const Context c0 = List(inst, c, node.list);
    if (c0.state == State::Error) return c0;
    const Context c1 = List(inst, c, node.else_list);
    return Join(c0, c1, node.line, what);
  }

  // The body may run any number of times, so it is analysed from a context that covers both
  // where the loop starts and where the body ends.
  Context Range(std::uint32_t inst, Context c, std::uint32_t n) {
    const Node& node = set_.nodes[n];
    Context start = c;
    Context end;
    for (int round = 0;; ++round) {
      end = List(inst, start, node.list);
      if (end.state == State::Error) return end;
      const Context wider = Join(start, end, node.line, "range");
      if (wider.state == State::Error) {
        if (const auto at = an_.error.find("{{range}}"); at != std::string::npos) {
          an_.error.insert(at, "on range loop re-entry: ");
        }
        return wider;
      }
      if (wider == start) break;
      if (round == 3) {
        return Fail(node.line, "on range loop re-entry: the body does not settle in one context");
      }
      start = wider;
    }
    const Context c1 = List(inst, c, node.else_list);
    return Join(end, c1, node.line, "range");
  }

  Context Call(std::uint32_t inst, Context c, std::uint32_t n) {
    const Node& node = set_.nodes[n];
    const std::uint32_t tree = set_.FindTree(node.text);
    if (tree == kNone) {
      return Fail(node.line, fmt::format("no such template \"{}\"", node.text));
    }
    Context out;
    const std::uint32_t callee = Instantiate(tree, c, out);
    if (out.state == State::Error) return out;
    AnnOf(inst, n).ref = callee;
    return out;
  }

  const Set& set_;
  Analysis& an_;
  std::uint32_t tree_ = 0;
  int depth_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Escapers

enum class Table : std::uint8_t { Html, HtmlNorm, NoSpace, NoSpaceNorm };

// Bytes that some table replaces; most text has none of them.
constexpr std::array<bool, 256> kHtmlSpecial = [] {
  std::array<bool, 256> t{};
  for (const unsigned char c : std::string_view("\0\"&'+<>\t\n\v\f\r =`", 15)) t[c] = true;
  return t;
}();

void HtmlReplace(std::string& out, std::string_view s, Table t) {
  const bool norm = t == Table::HtmlNorm || t == Table::NoSpaceNorm;
  const bool nospace = t == Table::NoSpace || t == Table::NoSpaceNorm;
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!kHtmlSpecial[static_cast<unsigned char>(s[i])]) continue;
    std::string_view r;
    switch (s[i]) {
      case '\0':
        r = "\xEF\xBF\xBD";
        break;
      case '"':
        r = "&#34;";
        break;
      case '&':
        if (!norm) r = "&amp;";
        break;
      case '\'':
        r = "&#39;";
        break;
      case '+':
        r = "&#43;";
        break;
      case '<':
        r = "&lt;";
        break;
      case '>':
        r = "&gt;";
        break;
      case '\t':
        if (nospace) r = "&#9;";
        break;
      case '\n':
        if (nospace) r = "&#10;";
        break;
      case '\v':
        if (nospace) r = "&#11;";
        break;
      case '\f':
        if (nospace) r = "&#12;";
        break;
      case '\r':
        if (nospace) r = "&#13;";
        break;
      case ' ':
        if (nospace) r = "&#32;";
        break;
      case '=':
        if (nospace) r = "&#61;";
        break;
      case '`':
        if (nospace) r = "&#96;";
        break;
      default:
        break;
    }
    if (r.empty()) continue;
    out.append(s.substr(written, i - written));
    out.append(r);
    written = i + 1;
  }
  out.append(s.substr(written));
}

// The text of trusted HTML without its tags, for places where tags mean nothing.
std::string StripTags(std::string_view html) {
  std::string b;
  Scanner sc;
  Context c;
  std::size_t i = 0;
  bool all_text = true;
  while (i != html.size()) {
    if (c.delim == Delim::None) {
      State st = c.state;
      // Raw-text bodies are skipped to their end tag rather than parsed.
      if (c.element != Element::None && st != State::Tag && st != State::AttrName &&
          st != State::AfterName && st != State::BeforeValue && st != State::Attr) {
        st = State::RCDATA;
      }
      Context in = c;
      in.state = st;
      const Step d = sc.Transition(in, html.substr(i));
      if (d.c.state == State::Error) break;
      const std::size_t i1 = i + d.n;
      if (c.state == State::Text || c.state == State::RCDATA) {
        std::size_t j = i1;
        if (d.c.state != c.state) {
          for (std::size_t j1 = j; j1 > i; --j1) {
            if (html[j1 - 1] == '<') {
              j = j1 - 1;
              break;
            }
          }
        }
        b.append(html.substr(i, j - i));
      } else {
        all_text = false;
      }
      if (d.n == 0 && d.c == c) break;
      c = d.c;
      i = i1;
      continue;
    }
    std::string_view ends = c.delim == Delim::DoubleQuote   ? "\""
                            : c.delim == Delim::SingleQuote ? "'"
                                                            : " \t\n\f\r>";
    std::size_t i1 = html.find_first_of(ends, i);
    if (i1 == std::string_view::npos) break;
    if (c.delim != Delim::SpaceOrTagEnd) ++i1;
    Context d;
    d.state = State::Tag;
    d.element = c.element;
    c = d;
    i = i1;
  }
  if (all_text) return std::string(html);
  if ((c.state == State::Text || c.state == State::RCDATA) && i < html.size()) {
    b.append(html.substr(i));
  }
  return b;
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

void JsReplace(std::string& out, std::string_view s, bool regexp) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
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
  if (pad) out += ' ';
  out += enc.text;
  if (pad) out += ' ';
}

std::string DecodeCss(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    std::size_t j = i + 1;
    std::uint32_t cp = 0;
    std::size_t k = 0;
    while (j < s.size() && k < 6 && IsHex(s[j])) {
      const char d = s[j];
      cp = cp * 16 + static_cast<std::uint32_t>(d <= '9' ? d - '0' : Lower(d) - 'a' + 10);
      ++j;
      ++k;
    }
    if (k == 0) {
      out += s[j];
      i = j;
      continue;
    }
    if (j < s.size() && IsHtmlSpace(s[j])) ++j;  // the one blank that ends an escape
    out += cp < 0x80 ? static_cast<char>(cp) : '\x80';
    i = j - 1;
  }
  return out;
}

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

void NameFilter(std::string& out, std::string_view s) {
  if (s.empty()) {
    out += kFailsafe;
    return;
  }
  const std::string lower = ToLower(s);
  if (AttrType(lower) != ContentType::Plain) {
    out += kFailsafe;
    return;
  }
  for (char c : lower) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) {
      out += kFailsafe;
      return;
    }
  }
  out += lower;
}

void ApplyText(Esc e, std::string_view s, Trust trust, std::string& out) {
  switch (e) {
    case Esc::Html:
      if (trust == Trust::Html) {
        out += s;
      } else {
        HtmlReplace(out, s, Table::Html);
      }
      break;
    case Esc::Rcdata:
      HtmlReplace(out, s, trust == Trust::Html ? Table::HtmlNorm : Table::Html);
      break;
    case Esc::Attr:
      if (trust == Trust::Html) {
        HtmlReplace(out, StripTags(s), Table::HtmlNorm);
      } else {
        HtmlReplace(out, s, Table::Html);
      }
      break;
    case Esc::NoSpace:
      if (s.empty()) {
        out += kFailsafe;
      } else if (trust == Trust::Html) {
        HtmlReplace(out, StripTags(s), Table::NoSpaceNorm);
      } else {
        HtmlReplace(out, s, Table::NoSpace);
      }
      break;
    case Esc::Name:
      NameFilter(out, s);
      break;
    case Esc::Comment:
      break;
    case Esc::UrlFilter:
      if (SafeUrl(s)) {
        out += s;
      } else {
        out += "#";
        out += kFailsafe;
      }
      break;
    case Esc::UrlNorm:
      UrlProcess(out, s, true);
      break;
    case Esc::UrlEscape:
      UrlProcess(out, s, false);
      break;
    case Esc::JsVal:
      if (trust == Trust::Js) {
        out += s;
      } else {
        JsValue(out, common::Value(s));
      }
      break;
    case Esc::JsStr:
      JsReplace(out, s, false);
      break;
    case Esc::JsRegexp:
      if (s.empty()) {
        out += "(?:)";
      } else {
        JsReplace(out, s, true);
      }
      break;
    case Esc::CssValue:
      CssValueFilter(out, s);
      break;
    case Esc::CssEscape:
      CssEscape(out, s);
      break;
  }
}

// The text form of a printed value: nil prints nothing.
std::string_view Stringify(const common::Value& v, std::string& buf) {
  if (v.is_null()) return {};
  if (const std::string* t = v.text()) return *t;
  buf = common::FormatV(v);
  return buf;
}

}  // namespace

std::string Describe(const Context& c) {
  std::string out = fmt::format("{{state{}", StateName(c.state));
  if (c.delim != Delim::None) {
    static constexpr std::string_view kDelims[] = {"", "DoubleQuote", "SingleQuote",
                                                   "SpaceOrTagEnd"};
    out += fmt::format(" delim{}", kDelims[static_cast<int>(c.delim)]);
  }
  if (c.url != UrlPart::None) {
    static constexpr std::string_view kParts[] = {"", "PreQuery", "QueryOrFrag", "Unknown"};
    out += fmt::format(" urlPart{}", kParts[static_cast<int>(c.url)]);
  }
  if (c.js != JsCtx::Regexp) out += c.js == JsCtx::DivOp ? " jsCtxDivOp" : " jsCtxUnknown";
  if (c.attr != AttrKind::None) {
    static constexpr std::string_view kAttrs[] = {"",      "Script", "ScriptType",
                                                  "Style", "URL",    "Srcdoc"};
    out += fmt::format(" attr{}", kAttrs[static_cast<int>(c.attr)]);
  }
  if (c.element != Element::None) out += fmt::format(" element{}", ElementName(c.element));
  return out + "}";
}

bool Analyze(const Set& set, Analysis& analysis) {
  Escaper e(set, analysis);
  Context out;
  e.Instantiate(0, Context{}, out);
  if (out.state == State::Error) return false;
  if (out.state != State::Text) {
    e.Fail(0, 0, fmt::format("ends in a non-text context: {}", Describe(out)));
    return false;
  }
  return true;
}

void EscapeValue(std::string& out, const Val& v, const Ann& ann, std::string& scratch) {
  if (ann.n == 0 || ann.esc[0] == Esc::Comment) return;
  const common::Value& value = v.get();
  if (ann.n == 1 && ann.esc[0] != Esc::JsVal) {
    std::string buf;
    ApplyText(ann.esc[0], Stringify(value, buf), v.trust(), out);
    return;
  }
  scratch.clear();
  if (ann.esc[0] == Esc::JsVal) {
    if (v.trust() == Trust::Js) {
      scratch += value.str();
    } else {
      JsValue(scratch, value);
    }
  } else {
    std::string buf;
    ApplyText(ann.esc[0], Stringify(value, buf), v.trust(), scratch);
  }
  std::string next;
  for (std::uint8_t k = 1; k < ann.n; ++k) {
    const bool last = k + 1 == ann.n;
    std::string& dst = last ? out : next;
    if (!last) next.clear();
    ApplyText(ann.esc[k], scratch, Trust::None, dst);
    if (!last) scratch.swap(next);
  }
  if (ann.n == 1) out += scratch;
}

std::string EscapeText(Esc e, std::string_view s, Trust trust) {
  std::string out;
  ApplyText(e, s, trust, out);
  return out;
}

}  // namespace tpl
