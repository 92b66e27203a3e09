// The pieces that the escaping files share: the context scanner, whose transitions live in the
// file of the context they follow, and the escapers of each context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/value.hpp"
#include "template/escape.hpp"

namespace tpl {

inline constexpr std::string_view kFailsafe = "ZgotmplZ";

inline bool IsHtmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
inline bool AsciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool AsciiAlnum(char c) {
  return AsciiAlpha(c) || (c >= '0' && c <= '9');
}
inline char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}
inline bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Text for an error message: quoted, control bytes as \x escapes, at most max bytes.
std::string Quoted(std::string_view s, std::size_t max = 32);

// ---------------------------------------------------------------------------------------------
// Elements and attributes (escape_html.cpp)

enum class ContentType : std::uint8_t { Plain, URL, CSS, JS, Html };

ContentType AttrType(std::string_view name);
bool IsJsType(std::string_view mime);
State ElementContent(Element e);
State AttrStart(AttrKind a);
std::string_view ElementName(Element e);
bool IsComment(State s);

// ---------------------------------------------------------------------------------------------
// Transitions: each consumes a prefix of the text and gives the context after it.

struct Step {
  Context c;
  std::size_t n;
};

class Scanner {
 public:
  std::string err;

  // escape_scan.cpp: dispatch, attribute values, comments of scripts and styles
  Step Fail(std::string msg, std::size_t n);
  std::size_t EatWhiteSpace(std::string_view s, std::size_t i) const;
  Step Transition(Context c, std::string_view s);
  // The context after a prefix of s, cutting at the end of an attribute value or of a raw-text
  // element first.
  Step AfterText(Context c, std::string_view s);
  static std::string DecodeEntities(std::string_view s);
  Step TBlockCmt(Context c, std::string_view s);
  Step TLineCmt(Context c, std::string_view s);

  // escape_html.cpp
  std::pair<std::size_t, Element> EatTagName(std::string_view s, std::size_t i) const;
  // Index just past the attribute name starting at i; npos after an error.
  std::size_t EatAttrName(std::string_view s, std::size_t i);
  Step TText(Context c, std::string_view s);
  Step TTag(Context c, std::string_view s);
  Step TAttrName(Context c, std::string_view s);
  Step TAfterName(Context c, std::string_view s);
  Step TBeforeValue(Context c, std::string_view s);
  Step THtmlCmt(Context c, std::string_view s);
  // Index of the end tag "</name" (followed by a separator) in s, npos when none.
  static std::size_t IndexTagEnd(std::string_view s, std::string_view tag);
  // In raw-text elements, everything up to the element's end tag belongs to the element; the
  // browser ends it there even inside what looks like a script string.
  Step TSpecialTagEnd(Context c, std::string_view s);
  // The end tag in s. A script is scanned token by token, each time from a later suffix of the
  // same text, so the last search is remembered to keep the scan linear.
  const char* FindTagEnd(std::string_view s, Element e);

  // escape_url.cpp
  Step TURL(Context c, std::string_view s);

  // escape_js.cpp
  static bool IsJsIdentPart(char c);
  // Whether a '/' after s starts a regexp or divides.
  static JsCtx NextJsCtx(std::string_view s, JsCtx preceding);
  Step TJS(Context c, std::string_view s);
  Step TJSDelimited(Context c, std::string_view s);

  // escape_css.cpp
  static bool IsCssNmchar(char c);
  static bool EndsWithCssKeyword(std::string_view b, std::string_view kw);
  Step TCSS(Context c, std::string_view s);
  Step TCSSStr(Context c, std::string_view s);

 private:
  const char* memo_end_ = nullptr;
  const char* memo_from_ = nullptr;
  const char* memo_found_ = nullptr;
  Element memo_element_ = Element::None;
};

// ---------------------------------------------------------------------------------------------
// Escapers, each in the file of its context

enum class Table : std::uint8_t { Html, HtmlNorm, NoSpace, NoSpaceNorm };

void HtmlReplace(std::string& out, std::string_view s, Table t);
// The text of trusted HTML without its tags, for places where tags mean nothing.
std::string StripTags(std::string_view html);
void NameFilter(std::string& out, std::string_view s);
bool SafeUrl(std::string_view s);
void UrlProcess(std::string& out, std::string_view s, bool norm);
void JsReplace(std::string& out, std::string_view s, bool regexp);
void JsValue(std::string& out, const common::Value& v);
void CssValueFilter(std::string& out, std::string_view s);
void CssEscape(std::string& out, std::string_view s);

}  // namespace tpl
