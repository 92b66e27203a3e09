// HTML text, tags, attributes, comments and raw-text elements: following them, and escaping
// values for text, attribute values and attribute names.
#include <fmt/format.h>

#include "template/escape_parts.hpp"

namespace tpl {

namespace {

// Bytes that some table replaces; most text has none of them.
constexpr std::array<bool, 256> kHtmlSpecial = [] {
  // The literal starts with a NUL, so its length has to be given; without it the view would be
  // empty. HtmlReplace skips each byte not marked here, so a new case in its switch needs its
  // character and the count changed too.
  std::array<bool, 256> t{};
  for (const unsigned char c : std::string_view("\0\"&'+<>\t\n\v\f\r =`", 15)) t[c] = true;
  return t;
}();

}  // namespace

// Expects a lower-case name, as TTag and NameFilter pass it. Exact names are tried first, then the
// "on" prefix, then parts of the name, so "src" is settled by the list and "imgsrc" by its ending.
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
  // The prefix alone decides, so names that are no event handlers, such as "only", count as script
  // too.
  if (name.starts_with("on")) return ContentType::JS;
  // Custom attributes holding addresses: data-url, g:tweetUrl, imgsrc...
  if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
      name.find("url") != std::string_view::npos) {
    return ContentType::URL;
  }
  return ContentType::Plain;
}

// Parameters, outer blanks and case do not count: " Text/JavaScript ; charset=x" is cut at ";",
// trimmed and lowered to "text/javascript". An empty type gives false.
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

// The state right after the ">" of a tag. TText gives end tags no element, so after "</style>"
// this returns Text.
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

// Shared by TBeforeValue, for values that start in the template's text, and by Nudge, for values
// that start with an action, so both begin in the same state.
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

// Lower case, as IndexTagEnd compares without case. None gives an empty name, so TSpecialTagEnd
// checks for None before it searches.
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

// Returns where the name ends and which special element it is. An end equal to i means no name
// starts there, and TText then takes the "<" as text.
std::pair<std::size_t, Element> Scanner::EatTagName(std::string_view s, std::size_t i) const {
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
      // The separator and the character after it have both been checked, so both are passed.
      j += 2;
      continue;
    }
    break;
  }
  // Tag names have no case in HTML: "<SCRIPT" must switch to script as well.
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

// Returns the end of the name, which is s.size() when the name runs out of the text. On a quote or
// "<" it returns npos and leaves the message in err, which TTag and TAttrName pass on.
std::size_t Scanner::EatAttrName(std::string_view s, std::size_t i) {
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

Step Scanner::TText(Context c, std::string_view s) {
  std::size_t k = 0;
  while (true) {
    std::size_t i = s.find('<', k);
    // A "<" as the last byte starts no tag here; the context stays Text.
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
      // The element of an end tag is dropped. Otherwise the ">" of "</script>" would make TTag
      // enter script again.
      d.element = end ? Element::None : e;
      return {d, j};
    }
    // In "a < b" no letter follows the "<", so it is text and the search goes on behind it.
    k = j;
  }
}

// Reads one thing per call: the blanks at the end of the text, the ">" that closes the tag, or one
// attribute name.
Step Scanner::TTag(Context c, std::string_view s) {
  const std::size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] == '>') {
    // A new context forgets the last attribute but keeps the element, which TSpecialTagEnd needs
    // to find the matching end tag.
    Context d;
    d.state = ElementContent(c.element);
    d.element = c.element;
    return {d, i + 1};
  }
  const std::size_t j = EatAttrName(s, i);
  if (j == std::string_view::npos) return Fail(err, s.size());
  // An empty name, as in `<a =x`, would leave the scanner standing at the "=".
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
  // A name that touches the end of the text might be continued by an action, so it stays AttrName
  // and Action refuses that. With a character after it the name is complete.
  d.state = j == s.size() ? State::AttrName : State::AfterName;
  return {d, j};
}

// Goes on with a name when the previous text ended in one or an action has just written one. Text
// without an end character leaves the state as it is.
Step Scanner::TAttrName(Context c, std::string_view s) {
  const std::size_t i = EatAttrName(s, 0);
  if (i == std::string_view::npos) return Fail(err, s.size());
  if (i != s.size()) c.state = State::AfterName;
  return {c, i};
}

Step Scanner::TAfterName(Context c, std::string_view s) {
  const std::size_t i = EatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] != '=') {
    // A valueless attribute, or the end of the tag.
    c.state = State::Tag;
    // The character is not consumed, since TTag has to read it as ">" or as the start of the next
    // name. The step may thus be 0 long, and only the state moves.
    return {c, i};
  }
  c.state = State::BeforeValue;
  return {c, i + 1};
}

Step Scanner::TBeforeValue(Context c, std::string_view s) {
  std::size_t i = EatWhiteSpace(s, 0);
  // The value has not begun, so an action may supply it; Nudge then treats it as unquoted.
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

// A comment is entered only from Text, so a default context is the right one to return to. Without
// "-->" the comment goes on into the next text.
Step Scanner::THtmlCmt(Context c, std::string_view s) {
  const std::size_t i = s.find("-->");
  if (i != std::string_view::npos) return {Context{}, i + 3};
  return {c, s.size()};
}

// Finds "</" and the name, without case, followed by ">", "/" or a blank. "</scripts>" does not
// end a script, nor does "</script" at the very end of the text.
std::size_t Scanner::IndexTagEnd(std::string_view s, std::string_view tag) {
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

Step Scanner::TSpecialTagEnd(Context c, std::string_view s) {
  if (c.element != Element::None) {
    const char* at = FindTagEnd(s, c.element);
    // Stops before the "</" and not after it, so that TText reads the end tag itself.
    if (at) return {Context{}, static_cast<std::size_t>(at - s.data())};
  }
  return {c, s.size()};
}

// Keeps the last search, because the scanner asks again with ever shorter tails of the same text.
// Searching anew at each step would read a long script many times over.
const char* Scanner::FindTagEnd(std::string_view s, Element e) {
  const char* end = s.data() + s.size();
  // The old answer holds if the text ends at the same address, the element is the same, the old
  // search began no later, and what it found is not behind us. A null result means there was no
  // end tag, which stays true for any shorter tail.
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

// The norm tables leave "&" alone, the nospace tables also replace what could end an unquoted
// value. An empty r means that the table in use keeps the character.
void HtmlReplace(std::string& out, std::string_view s, Table t) {
  const bool norm = t == Table::HtmlNorm || t == Table::NoSpaceNorm;
  const bool nospace = t == Table::NoSpace || t == Table::NoSpaceNorm;
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!kHtmlSpecial[static_cast<unsigned char>(s[i])]) continue;
    std::string_view r;
    switch (s[i]) {
      case '\0':
        // The UTF-8 bytes of U+FFFD, the replacement character.
        r = "\xEF\xBF\xBD";
        break;
      case '"':
        r = "&#34;";
        break;
      case '&':
        // In text that already holds character references, "&lt;" must not turn into "&amp;lt;".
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
  // Walks the HTML with the same scanner as the templates. Outside attribute values it follows
  // Transition; inside one it jumps to the closing delimiter.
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
      // Only the copy passed on says RCDATA. c keeps the real state, so the body of a script or
      // style is skipped below while that of a textarea or title is kept.
      Context in = c;
      in.state = st;
      const Step d = sc.Transition(in, html.substr(i));
      if (d.c.state == State::Error) break;
      const std::size_t i1 = i + d.n;
      if (c.state == State::Text || c.state == State::RCDATA) {
        std::size_t j = i1;
        if (d.c.state != c.state) {
          // The step has read past the start of a tag or comment, so go back to its "<". In "x<b>"
          // it ends at 3, the "<" is at 1, and only "x" is added.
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
      // Neither position nor context moved, so another round would repeat for ever.
      if (d.n == 0 && d.c == c) break;
      c = d.c;
      i = i1;
      continue;
    }
    std::string_view ends = c.delim == Delim::DoubleQuote   ? "\""
                            : c.delim == Delim::SingleQuote ? "'"
                                                            : " \t\n\f\r>";
    std::size_t i1 = html.find_first_of(ends, i);
    // The value never ends. The rest belongs to it and is not text, so it is dropped.
    if (i1 == std::string_view::npos) break;
    // A closing quote is part of the value, but a ">" or blank is left for TTag, which needs the
    // ">" to leave the tag.
    if (c.delim != Delim::SpaceOrTagEnd) ++i1;
    Context d;
    d.state = State::Tag;
    d.element = c.element;
    c = d;
    i = i1;
  }
  if (all_text) return std::string(html);
  // Reached with text left over only when the scanner gave up; that remainder is still added.
  if ((c.state == State::Text || c.state == State::RCDATA) && i < html.size()) {
    b.append(html.substr(i));
  }
  return b;
}

void NameFilter(std::string& out, std::string_view s) {
  if (s.empty()) {
    out += kFailsafe;
    return;
  }
  const std::string lower = ToLower(s);
  // The analysis treated this name as a plain attribute, so names with a kind of their own, such
  // as "HREF" or "onclick", are replaced by the failsafe text.
  if (AttrType(lower) != ContentType::Plain) {
    out += kFailsafe;
    return;
  }
  // ASCII letters and digits only, so nothing can end the name or start a value. "Disabled" is
  // written as "disabled", while "data-x" is refused for its hyphen.
  for (char c : lower) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) {
      out += kFailsafe;
      return;
    }
  }
  out += lower;
}

}  // namespace tpl
