#include "common/html_clean.hpp"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "common/html_tree.hpp"
#include "common/utf8.hpp"

namespace common {

// The patterns of the removals before the parse; every other step is a plain pass over the text.
struct Cut::Patterns {
  RE2 scripttag{R"(<(script|style)[^>]*>[^>]+</(script|style)>)"};
  RE2 hiddentag{R"(<\s*input[^<]*type=("|')hidden("|')[^<]*>)"};
  RE2 inputag{R"(<\s*input[^<]*value=("|')([^>"']*)[^<]*>)"};
};

namespace {

// Memory for the parse: the parser's tree of ordinary announcement markup takes about ten times
// the text, and markup of nothing but tiny elements about sixty times.
constexpr std::size_t kParseBaseBytes = 32u << 20;
constexpr std::size_t kParseBytesPerByte = 48;
constexpr std::chrono::seconds kParseTime{10};
// The parser's searches of its stack of open elements, counted over the whole body: ordinary
// bodies of a few MB stay under a few million steps, and a hundred million take the parser about
// a second.
constexpr std::uint64_t kNestingWork = 100'000'000;

const char* const kTooLarge = "正文过大（超过 5 MB），无法清洗";
const char* const kTooDeep = "正文标签嵌套过深（超过 1000 层），无法清洗";
const char* const kTooComplex = "正文结构过于复杂，无法清洗";
static_assert(kCleanMaxBytes == 5u << 20 && kCleanMaxNesting == 1000,
              "the refusals name the bounds");

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Each byte that is not part of a UTF-8 sequence becomes U+FFFD, as the parser reads it.
void MakeValidUtf8(std::string& s) {
  std::string out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto [rune, length] = DecodeUtf8(std::string_view(s).substr(i));
    if (rune != kInvalidRune) {
      i += length;
      continue;
    }
    if (out.empty()) out.reserve(s.size() + 64);
    out.append(s, start, i - start);
    out.append(kReplacement);
    start = ++i;
  }
  if (start == 0) return;
  out.append(s, start);
  s = std::move(out);
}

// Step 1: a line feed right after ">" goes, and so does every en space.
std::string DropTagLineFeeds(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '>' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += '>';
      ++i;
    } else if (s.compare(i, 3, "\xE2\x80\x82") == 0) {
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Calls tag(t) for every markup tag t (a "<", at least one character other than ">", then ">")
// and text(run) for the text between, in order.
template <class Text, class Tag>
void ForEachTag(std::string_view s, Text&& text, Tag&& tag) {
  std::size_t done = 0;
  std::size_t lt = s.find('<');
  while (lt != std::string_view::npos && lt + 1 < s.size()) {
    if (s[lt + 1] == '>') {
      lt = s.find('<', lt + 1);
      continue;
    }
    const std::size_t gt = s.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    text(s.substr(done, lt - done));
    tag(s.substr(lt, gt + 1 - lt));
    done = gt + 1;
    lt = s.find('<', done);
  }
  text(s.substr(done));
}

void AppendLower(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      ++i;
      continue;
    }
    const auto [rune, length] = DecodeUtf8(s.substr(i));
    AppendUtf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(rune))));
    i += length;
  }
}

// Step 2: every tag in lower case, attribute values included.
std::string LowerTags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  ForEachTag(
      s, [&](std::string_view text) { out.append(text); },
      [&](std::string_view tag) { AppendLower(out, tag); });
  return out;
}

// ---- The tag rule --------------------------------------------------------------------------

constexpr std::array<std::string_view, 7> kRetainTags = {"table", "thead", "tfoot", "tbody",
                                                         "th",    "td",    "tr"};
constexpr std::array<std::string_view, 8> kLineBreakTags = {"div", "p",  "br", "h1",
                                                            "h2",  "h3", "h4", "h5"};

bool IsOpening(std::string_view t, std::string_view x) {
  return t.size() == x.size() + 2 && t.front() == '<' && t.back() == '>' &&
         t.substr(1, x.size()) == x;
}

bool IsClosing(std::string_view t, std::string_view x) {
  return t.size() == x.size() + 3 && t.starts_with("</") && t.back() == '>' &&
         t.substr(2, x.size()) == x;
}

// The length of name="digits" at the start of s (name given with its ="), or 0.
std::size_t NumberAttributeAt(std::string_view s, std::string_view name_eq) {
  if (!s.starts_with(name_eq)) return 0;
  std::size_t i = name_eq.size();
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == name_eq.size() || i == s.size() || s[i] != '"') return 0;
  return i + 1;
}

// The first name="digits" in t.
std::optional<std::string_view> FirstNumberAttribute(std::string_view t, std::string_view name_eq) {
  for (std::size_t at = t.find(name_eq); at != std::string_view::npos;
       at = t.find(name_eq, at + 1)) {
    if (const std::size_t n = NumberAttributeAt(t.substr(at), name_eq)) return t.substr(at, n);
  }
  return std::nullopt;
}

// A border, cellpadding or cellspacing greater than 0; the digits are read as a number of any
// length.
bool HasBorder(std::string_view t) {
  for (const std::string_view name_eq : {"border=\"", "cellpadding=\"", "cellspacing=\""}) {
    for (std::size_t at = t.find(name_eq); at != std::string_view::npos;
         at = t.find(name_eq, at + 1)) {
      const std::size_t n = NumberAttributeAt(t.substr(at), name_eq);
      if (n == 0) continue;
      const std::string_view digits = t.substr(at + name_eq.size(), n - name_eq.size() - 1);
      if (digits.find_first_not_of('0') != std::string_view::npos) return true;
    }
  }
  return false;
}

// Step 5 for one tag: scratch is reused between tags to hold the tag without its blanks.
void AppendTagRule(std::string& out, std::string_view tag, std::string& scratch) {
  scratch.clear();
  for (const char c : tag) {
    if (c != ' ') scratch += c;
  }
  const std::string_view t = scratch;
  for (const std::string_view x : kRetainTags) {
    if (IsOpening(t, x) || IsClosing(t, x)) {
      out += t;
      if (x == "table" && t[1] == '/') out += '\n';
      return;
    }
    if (t.size() > x.size() && t[0] == '<' && t.substr(1, x.size()) == x) {
      out += '<';
      out += x;
      if (x == "table" && HasBorder(t)) out += R"( border="1")";
      if (const auto colspan = FirstNumberAttribute(t, "colspan=\"")) {
        out += ' ';
        out += *colspan;
      }
      if (const auto rowspan = FirstNumberAttribute(t, "rowspan=\"")) {
        out += ' ';
        out += *rowspan;
      }
      if (t.find("display:none") != std::string_view::npos) out += R"( style="display:none")";
      out += '>';
      return;
    }
  }
  if (t == "<br>" || t == "<br/>" || t == "<center>" || t == "</center>") {
    out += '\n';
    return;
  }
  const bool closing = t.starts_with("</");
  for (const std::string_view x : kLineBreakTags) {
    if (closing ? IsClosing(t, x) : IsOpening(t, x)) {
      out += '\n';
      return;
    }
  }
}

std::string ApplyTagRule(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::string scratch;
  ForEachTag(
      s, [&](std::string_view text) { out.append(text); },
      [&](std::string_view tag) { AppendTagRule(out, tag, scratch); });
  return out;
}

// ---- Line breaks ---------------------------------------------------------------------------

bool IsSpace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Step 6: white space, ideographic, em and no-break spaces at both ends.
std::string_view TrimWrap(std::string_view s) {
  constexpr std::array<std::string_view, 3> kWide = {"\xE3\x80\x80", "\xE2\x80\x83", "\xC2\xA0"};
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    if (IsSpace(s.front())) {
      s.remove_prefix(1);
      trimmed = true;
      continue;
    }
    for (const std::string_view w : kWide) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        trimmed = true;
        break;
      }
    }
  }
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    if (IsSpace(s.back())) {
      s.remove_suffix(1);
      trimmed = true;
      continue;
    }
    for (const std::string_view w : kWide) {
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

// Steps 7 and 8: a run of white space that ends in a carriage return or line feed after at least
// one other white-space character becomes one line feed, then every line feed becomes "<br/>".
std::string MarkLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  std::size_t i = 0;
  while (i < s.size()) {
    if (!IsSpace(s[i])) {
      const std::size_t next = std::min(s.find_first_of("\t\n\f\r ", i), s.size());
      out.append(s.substr(i, next - i));
      i = next;
      continue;
    }
    std::size_t end = i;
    std::size_t last_break = std::string_view::npos;
    for (; end < s.size() && IsSpace(s[end]); ++end) {
      if (s[end] == '\n' || s[end] == '\r') last_break = end;
    }
    std::size_t from = i;
    if (last_break != std::string_view::npos && last_break > i) {
      out += "<br/>";
      from = last_break + 1;
    }
    for (std::size_t k = from; k < end; ++k) {
      if (s[k] == '\n') {
        out += "<br/>";
      } else {
        out += s[k];
      }
    }
    i = end;
  }
  return out;
}

}  // namespace

Cleaned Cut::ClearHtml(std::string_view body) const {
  if (body.size() > kCleanMaxBytes) return Cleaned{{}, kTooLarge};
  std::string text(body);
  MakeValidUtf8(text);
  text = LowerTags(DropTagLineFeeds(text));
  RE2::GlobalReplace(&text, patterns_->scripttag, "");
  RE2::GlobalReplace(&text, patterns_->hiddentag, "");
  RE2::GlobalReplace(&text, patterns_->inputag, R"(\2)");

  switch (CheckNesting(text, {kCleanMaxNesting, kNestingWork})) {
    case NestingCheck::kFits:
      break;
    case NestingCheck::kTooDeep:
      return Cleaned{{}, kTooDeep};
    case NestingCheck::kTooTangled:
      return Cleaned{{}, kTooComplex};
  }
  const TreeLimits limits{kParseBaseBytes + kParseBytesPerByte * text.size(), kParseTime};
  RenderedTree rendered = RenderHtmlDocument(text, limits);
  switch (rendered.fault) {
    case TreeFault::kNone:
      text = std::move(rendered.text);
      // The parser writes a numeric reference that overflows its integer as one stray byte.
      MakeValidUtf8(text);
      break;
    case TreeFault::kTooComplex:
      return Cleaned{{}, kTooComplex};
    case TreeFault::kUnrenderable:
      break;  // the text before the parse goes on
  }

  const std::string tagged = ApplyTagRule(text);
  return Cleaned{MarkLineBreaks(TrimWrap(tagged)), {}};
}

Cut NewCut() {
  // Compiled once and shared: the patterns never change.
  static const auto patterns = std::make_shared<const Cut::Patterns>();
  return Cut(patterns);
}

bool HasActiveContent(std::string_view body) {
  // In the parsed form every attribute is written ` name="value"` and no value or text holds a
  // quotation mark or "<" ">" unescaped, so these cannot match plain text; in raw text past the
  // bounds they match more than a browser would run.
  static const RE2 script(R"((?i)<script[\s/>])");
  static const RE2 handler(R"((?i)<[^>]*[\s"'/]on[a-z0-9_-]+\s*=)");
  static const RE2 js_url(R"((?i)=\s*["']?[\x00-\x20]*javascript:)");

  std::string text(body);
  MakeValidUtf8(text);
  if (text.size() <= kCleanMaxBytes &&
      CheckNesting(text, {kCleanMaxNesting, kNestingWork}) == NestingCheck::kFits) {
    const TreeLimits limits{kParseBaseBytes + kParseBytesPerByte * text.size(), kParseTime};
    RenderedTree rendered = RenderHtmlDocument(text, limits);
    if (rendered.fault == TreeFault::kNone) text = std::move(rendered.text);
  }
  if (RE2::PartialMatch(text, script) || RE2::PartialMatch(text, handler)) return true;
  // Browsers skip tabs and line breaks inside a URL's scheme ("java&#13;script:").
  RE2::GlobalReplace(&text, R"(\t|\n|\r|&#13;)", "");
  return RE2::PartialMatch(text, js_url);
}

}  // namespace common
