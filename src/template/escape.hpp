// Contextual escaping: where in the page each action lands, and how its value is escaped there.
//
// The analysis follows the template text with a small HTML/CSS/JS state machine (after the
// model of Go's html/template), gives every output action the escapers of its context, and
// refuses templates whose branches leave the page in different contexts. A named template
// called from several contexts is analysed once per context (an "instance").
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "template/parse.hpp"
#include "template/value.hpp"

namespace tpl {

enum class State : std::uint8_t {
  Text,
  Tag,          // inside a start tag, before an attribute name
  AttrName,     // in an attribute name
  AfterName,    // after an attribute name, before "="
  BeforeValue,  // after "=", before the value
  HtmlCmt,
  RCDATA,  // <textarea> and <title> bodies
  Attr,    // an ordinary attribute value
  URL,
  JS,
  JSDqStr,
  JSSqStr,
  JSBqStr,  // template literal
  JSRegexp,
  JSBlockCmt,
  JSLineCmt,
  CSS,
  CSSDqStr,
  CSSSqStr,
  CSSDqURL,
  CSSSqURL,
  CSSURL,
  CSSBlockCmt,
  CSSLineCmt,
  Error,
};

enum class Delim : std::uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
enum class UrlPart : std::uint8_t { None, PreQuery, QueryOrFrag, Unknown };
enum class JsCtx : std::uint8_t { Regexp, DivOp, Unknown };
enum class AttrKind : std::uint8_t { None, Script, ScriptType, Style, URL, Html };
enum class Element : std::uint8_t { None, Script, Style, Textarea, Title };

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  UrlPart url = UrlPart::None;
  JsCtx js = JsCtx::Regexp;
  AttrKind attr = AttrKind::None;
  Element element = Element::None;
  friend bool operator==(const Context&, const Context&) = default;
};

std::string Describe(const Context& c);

enum class Esc : std::uint8_t {
  Html,       // HTML text
  Rcdata,     // title/textarea text
  Attr,       // quoted attribute value
  NoSpace,    // unquoted attribute value
  Name,       // attribute name
  Comment,    // inside a comment: dropped
  UrlFilter,  // refuses unsafe schemes
  UrlNorm,    // %-encodes what may not stand in a URL
  UrlEscape,  // %-encodes everything but unreserved characters
  JsVal,      // JSON value in script
  JsStr,      // inside a JS string literal
  JsRegexp,   // inside a JS regexp literal
  CssValue,   // CSS value filter
  CssEscape,  // inside a CSS string
};

// Per node of an instance: the escapers of an output action, the callee instance of a
// template call, or the rewritten text of a text node.
struct Ann {
  std::uint32_t ref = kNone;
  std::array<Esc, 3> esc{};
  std::uint8_t n = 0;
};

struct Instance {
  std::uint32_t tree = kNone;
  Context start;
  Context out;
  bool done = false;
  bool recursed = false;
  std::vector<Ann> ann;  // indexed by node
};

struct Analysis {
  std::vector<Instance> instances;  // instances[0]: the file's own template from HTML text
  std::deque<std::string> texts;    // rewritten text nodes
  std::string error;
};

// Analyses the file's template (set.trees[0]) and whatever it calls. False with
// analysis.error set when the page cannot be escaped safely.
bool Analyze(const Set& set, Analysis& analysis);

// Writes v through the escapers, first to last.
void EscapeValue(std::string& out, const Val& v, const Ann& ann, std::string& scratch);

// Single escapers on text, for tests and for the functions that need them.
std::string EscapeText(Esc e, std::string_view s, Trust trust = Trust::None);

}  // namespace tpl
