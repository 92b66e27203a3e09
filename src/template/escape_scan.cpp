// The scanner's dispatch over contexts, the ends of attribute values and the comments of
// scripts and styles.
#include <fmt/format.h>

#include "template/escape_parts.hpp"

namespace tpl {

// Drives the scanner: AfterText finds how far the current attribute value or raw-text element
// reaches, and Transition passes text inside it to the method for the current state. Each step
// returns the new context and the number of bytes consumed, and the caller goes on with the rest.
// A value still open at the end of the text is entity-decoded before it is followed. Errors go
// through Fail, which keeps the message in err and moves to State::Error, where Transition
// consumes the remaining text unread.
std::string Quoted(std::string_view s, std::size_t max) {
  std::string out = "\"";
  // The limit counts input bytes, so escapes can make the result longer, and a cut leaves no mark.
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

Step Scanner::Fail(std::string msg, std::size_t n) {
  // The first message wins, so a later failure cannot hide the original cause.
  if (err.empty()) err = std::move(msg);
  Context c;
  c.state = State::Error;
  return {c, n};
}

std::size_t Scanner::EatWhiteSpace(std::string_view s, std::size_t i) const {
  while (i < s.size() && IsHtmlSpace(s[i])) ++i;
  return i;
}

Step Scanner::Transition(Context c, std::string_view s) {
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

// Without a delimiter, text is cut only at a raw-text end tag. Otherwise the end of the value is
// sought in the raw text, before decoding, so that &quot; in a double-quoted value counts as
// content and not as the closing quote.
Step Scanner::AfterText(Context c, std::string_view s) {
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
      // A step may consume nothing if it changes the state: TLineCmt stops at a line end with n of
      // 0, and the next round reads that line end as code. A step that did neither would loop
      // forever.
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
  // For an unquoted value the space or '>' is left unread, since it belongs to the tag.
  if (c.delim != Delim::SpaceOrTagEnd) ++i;  // the closing quote
  // Starting from a fresh context drops the state of the finished value; only the element carries
  // over.
  Context d;
  d.state = State::Tag;
  d.element = element;
  return {d, i};
}

// Decodes numeric references and the names in the table; any other ampersand is copied as it
// stands. The result serves to follow the context, so it need not keep every character exactly.
std::string Scanner::DecodeEntities(std::string_view s) {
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
      // The bound on cp is tested before each digit, so the largest result is 0x10FFFF * 16 + 15,
      // which fits in 32 bits.
      while (j < s.size() && (hex ? IsHex(s[j]) : (s[j] >= '0' && s[j] <= '9')) && cp < 0x110000) {
        const char d = s[j];
        const std::uint32_t v = d <= '9' ? d - '0' : (Lower(d) - 'a' + 10);
        cp = cp * (hex ? 16 : 10) + v;
        ++j;
      }
      // Without digits only the ampersand is written here; the loop then copies the '#' and what
      // follows as plain text.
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
      // The loop adds one, so i must rest on the last byte of the reference: for &#39; at index 0,
      // j is 5 and i becomes 4.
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
      // j is at most s.size(), so an ampersand at the very end gives an empty view that matches no
      // name, and substr does not throw.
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

// Leaves c.js alone, so a slash after the comment is still judged by the token before it.
Step Scanner::TBlockCmt(Context c, std::string_view s) {
  const std::size_t i = s.find("*/");
  if (i == std::string_view::npos) return {c, s.size()};
  c.state = c.state == State::JSBlockCmt ? State::JS : State::CSS;
  return {c, i + 2};
}

Step Scanner::TLineCmt(Context c, std::string_view s) {
  const bool js = c.state == State::JSLineCmt;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const char ch = s[i];
    if (ch == '\n' || ch == '\r') break;
    if (!js && ch == '\f') break;
    // U+2028 and U+2029 end lines in JavaScript too.
    if (js && ch == '\xE2' && (s.substr(i, 3) == "\u2028" || s.substr(i, 3) == "\u2029")) break;
  }
  // With no line end in this text, the comment stays open for the next piece.
  if (i == s.size()) return {c, s.size()};
  // The line end itself belongs to the code again.
  c.state = js ? State::JS : State::CSS;
  return {c, i};
}

}  // namespace tpl
