#include "common/html_tree.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace common {

namespace {

// ---- The parser's memory -------------------------------------------------------------------
//
// Every block the parser asks for comes from chunks of this arena, which are freed together when
// the arena goes. The parser has no way to fail an allocation, so when the budget or the deadline
// is spent the allocation jumps straight back to the parse call (ParseInArena); nothing the parser
// held outlives the arena, and the frames jumped over are the parser's own C frames.
class ParseArena {
 public:
  ParseArena(std::size_t budget, std::chrono::steady_clock::duration time)
      : budget_(budget), deadline_(std::chrono::steady_clock::now() + time) {}
  ~ParseArena() {
    while (chunks_ != nullptr) {
      Chunk* const next = chunks_->next;
      std::free(chunks_);
      chunks_ = next;
    }
  }
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;

  void* Allocate(std::size_t size) {
    // A clock read per thousand blocks: the parser allocates for every token and node, so its
    // time is seen often enough, at no cost worth measuring.
    if ((++calls_ & 1023) == 0 && std::chrono::steady_clock::now() > deadline_) Escape();
    if (size > budget_) Escape();
    size = std::max<std::size_t>(16, (size + 15) & ~std::size_t{15});
    if (size > left_) Grow(size);
    char* const block = cursor_;
    cursor_ += size;
    left_ -= size;
    return block;
  }

  std::jmp_buf escape;

 private:
  struct alignas(16) Chunk {
    Chunk* next;
  };
  static constexpr std::size_t kFirstChunk = 64 << 10;
  static constexpr std::size_t kLargestChunk = 4 << 20;

  void Grow(std::size_t size) {
    const std::size_t want = std::max(size, next_chunk_);
    if (want > budget_ - used_) Escape();
    void* const raw = std::malloc(sizeof(Chunk) + want);
    if (raw == nullptr) Escape();
    auto* const chunk = static_cast<Chunk*>(raw);
    chunk->next = chunks_;
    chunks_ = chunk;
    cursor_ = reinterpret_cast<char*>(chunk + 1);
    left_ = want;
    used_ += want;
    next_chunk_ = std::min(next_chunk_ * 2, kLargestChunk);
  }

  [[noreturn]] void Escape() { std::longjmp(escape, 1); }

  const std::size_t budget_;
  const std::chrono::steady_clock::time_point deadline_;
  Chunk* chunks_ = nullptr;
  char* cursor_ = nullptr;
  std::size_t left_ = 0;
  std::size_t used_ = 0;
  std::size_t next_chunk_ = kFirstChunk;
  unsigned calls_ = 0;
};

void* ArenaAllocate(void* arena, std::size_t size) {
  return static_cast<ParseArena*>(arena)->Allocate(size);
}

void ArenaRelease(void*, void*) {}

// Kept apart so that no object with a destructor lives in the frame the jump returns to.
[[gnu::noinline]] GumboOutput* ParseInArena(ParseArena& arena, const GumboOptions& options,
                                            std::string_view text) {
  if (setjmp(arena.escape) != 0) return nullptr;
  return gumbo_parse_with_options(&options, text.data(), text.size());
}

// ---- Serialisation -------------------------------------------------------------------------

void AppendEscaped(std::string& out, std::string_view s) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::string_view entity;
    switch (s[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '\'':
        entity = "&#39;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&#34;";
        break;
      case '\r':
        entity = "&#13;";
        break;
      default:
        continue;
    }
    out.append(s.substr(start, i - start));
    out.append(entity);
    start = i + 1;
  }
  out.append(s.substr(start));
}

bool IsVoidName(std::string_view name) {
  static constexpr std::array<std::string_view, 15> kVoid = {
      "area",   "base", "br",   "col",   "embed",  "hr",    "img", "input",
      "keygen", "link", "meta", "param", "source", "track", "wbr"};
  return std::find(kVoid.begin(), kVoid.end(), name) != kVoid.end();
}

// Elements whose text children are written as they stand (HTML namespace only).
bool IsRawTextName(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kRaw = {
      "script", "style", "xmp", "iframe", "noembed", "noframes", "plaintext"};
  return std::find(kRaw.begin(), kRaw.end(), name) != kRaw.end();
}

// The tag name as the source wrote it: after "<", up to white space, "/" or ">".
std::string_view SourceTagName(const GumboStringPiece& tag) {
  std::string_view s(tag.data == nullptr ? "" : tag.data, tag.length);
  if (s.empty() || s[0] != '<') return {};
  s.remove_prefix(1);
  if (!s.empty() && s[0] == '/') s.remove_prefix(1);
  const std::size_t end = s.find_first_of("\t\n\f\r />");
  return s.substr(0, end);
}

// The element's name as the parser's tokenizer made it (ASCII lower case, NUL as U+FFFD), with
// SVG names in their mixed case.
std::string ElementName(const GumboElement& e) {
  std::string name;
  if (e.tag != GUMBO_TAG_UNKNOWN) {
    name = gumbo_normalized_tagname(e.tag);
  } else {
    for (const char c : SourceTagName(e.original_tag)) {
      if (c == '\0') {
        name += "\xEF\xBF\xBD";
      } else {
        name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
    }
  }
  if (e.tag_namespace == GUMBO_NAMESPACE_SVG) {
    const GumboStringPiece piece{name.data(), name.size()};
    if (const char* svg = gumbo_normalize_svg_tagname(&piece)) name = svg;
  }
  return name;
}

void AppendAttributeName(std::string& out, const GumboAttribute& a) {
  const std::string_view name = a.name;
  switch (a.attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XLINK:
      out += "xlink:";
      break;
    case GUMBO_ATTR_NAMESPACE_XML:
      out += "xml:";
      break;
    case GUMBO_ATTR_NAMESPACE_XMLNS:
      if (name != "xmlns") out += "xmlns:";
      break;
    default:
      break;
  }
  out += name;
}

void AppendQuoted(std::string& out, std::string_view s) {
  const char quote = s.find('"') == std::string_view::npos ? '"' : '\'';
  out += quote;
  out += s;
  out += quote;
}

void AppendDoctype(std::string& out, const GumboDocument& doc) {
  out += "<!DOCTYPE ";
  out += doc.name;
  const std::string_view pub = doc.public_identifier;
  const std::string_view sys = doc.system_identifier;
  if (!pub.empty()) {
    out += " PUBLIC ";
    AppendQuoted(out, pub);
    if (!sys.empty()) {
      out += ' ';
      AppendQuoted(out, sys);
    }
  } else if (!sys.empty()) {
    out += " SYSTEM ";
    AppendQuoted(out, sys);
  }
  out += '>';
}

bool DropsLeadingLineFeed(std::string_view name) {
  return name == "pre" || name == "listing" || name == "textarea";
}

// Bytes at the front of the first text of such an element that the parser of the records made
// so far dropped and this one keeps: that parser reads character references before its
// line-feed rule and drops a carriage return there as well, so a carriage return given as a
// reference right after the start tag goes, and a line feed right after it too. A line feed
// that comes first both drop, and then keep what follows.
std::size_t ReferencedBreakAfterStartTag(const GumboElement& e) {
  if (e.children.length == 0 || e.original_tag.length == 0) return 0;
  const auto* first = static_cast<const GumboNode*>(e.children.data[0]);
  if (first->type != GUMBO_NODE_TEXT && first->type != GUMBO_NODE_WHITESPACE) return 0;
  const GumboText& text = first->v.text;
  // A carriage return in text comes from a reference: the input stream turns every other into
  // a line feed.
  if (text.text[0] != '\r') return 0;
  if (text.original_text.data != e.original_tag.data + e.original_tag.length) return 0;
  return text.text[1] == '\n' ? 2 : 1;
}

// Writes one top-level node and everything under it, depth first with a stack of its own (the
// tree may be as deep as the input allows). False when a void name has children.
bool AppendSubtree(std::string& out, const GumboNode* root) {
  struct Open {
    const GumboNode* node;
    std::string name;
    unsigned next_child;
    bool raw_text;
    std::size_t first_text_skip;  // bytes of the first child's text not written
  };
  std::vector<Open> open;
  const GumboNode* node = root;
  bool raw_text = false;
  std::size_t skip = 0;  // of the text of node
  for (;;) {
    if (node != nullptr) {
      switch (node->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA: {
          const std::string_view text = std::string_view(node->v.text.text).substr(skip);
          if (raw_text) {
            out += text;
          } else {
            AppendEscaped(out, text);
          }
          break;
        }
        case GUMBO_NODE_COMMENT:
          out += "<!--";
          out += node->v.text.text;
          out += "-->";
          break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
          const GumboElement& e = node->v.element;
          std::string name = ElementName(e);
          out += '<';
          out += name;
          for (unsigned i = 0; i < e.attributes.length; ++i) {
            const auto& a = *static_cast<const GumboAttribute*>(e.attributes.data[i]);
            out += ' ';
            AppendAttributeName(out, a);
            out += "=\"";
            AppendEscaped(out, a.value);
            out += '"';
          }
          if (IsVoidName(name)) {
            if (e.children.length != 0) return false;
            out += "/>";
            break;
          }
          out += '>';
          // A line feed right after these start tags is dropped by a parser, so one that
          // belongs to the text is written twice.
          std::size_t first_skip = 0;
          if (e.children.length != 0 && DropsLeadingLineFeed(name)) {
            first_skip = ReferencedBreakAfterStartTag(e);
            const auto* first = static_cast<const GumboNode*>(e.children.data[0]);
            if (first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) {
              if (first->v.text.text[first_skip] == '\n') out += '\n';
            }
          }
          const bool raw = e.tag_namespace == GUMBO_NAMESPACE_HTML && IsRawTextName(name);
          open.push_back(Open{node, std::move(name), 0, raw, first_skip});
          break;
        }
        default:
          break;
      }
      node = nullptr;
    }
    if (open.empty()) return true;
    Open& top = open.back();
    const GumboVector& children = top.node->v.element.children;
    if (top.next_child < children.length) {
      skip = top.next_child == 0 ? top.first_text_skip : 0;
      node = static_cast<const GumboNode*>(children.data[top.next_child++]);
      raw_text = top.raw_text;
      continue;
    }
    // Everything after a plaintext start tag is its text: nothing closes it.
    if (top.raw_text && top.name == "plaintext") return true;
    out += "</";
    out += top.name;
    out += '>';
    open.pop_back();
  }
}

bool AppendDocument(std::string& out, const GumboNode& document) {
  const GumboDocument& doc = document.v.document;
  if (doc.has_doctype) AppendDoctype(out, doc);
  for (unsigned i = 0; i < doc.children.length; ++i) {
    if (!AppendSubtree(out, static_cast<const GumboNode*>(doc.children.data[i]))) return false;
  }
  return true;
}

// ---- Nesting estimate ----------------------------------------------------------------------
//
// A small model of the tree builder's stack of open elements, driven by a loose tokenizer. It
// follows the rules that keep ordinary markup shallow (implied ends of paragraphs, list items,
// cells and rows; end tags closing what they name when it is in scope; misnested formatting
// taken out of the stack) and does not pop where the parser ignores an end tag, so markup that
// piles up open elements is seen doing so.

enum Flag : std::uint32_t {
  kVoid = 1u << 0,          // never stays open
  kNotOpened = 1u << 1,     // html, head, body, frameset: merged into the one there is
  kSpecial = 1u << 2,       // ends the search of an end tag for an ordinary element
  kScope = 1u << 3,         // bounds "in scope"
  kTableScope = 1u << 4,    // bounds "in table scope"
  kListScope = 1u << 5,     // with kScope, bounds "in list item scope"
  kButtonScope = 1u << 6,   // with kScope, bounds "in button scope"
  kPlainBlock = 1u << 7,    // address, div, p: a list item's implied end looks past them
  kClosesP = 1u << 8,       // its start tag ends an open paragraph
  kFormatting = 1u << 9,    // closed by the adoption of misnested formatting
  kRawText = 1u << 10,      // its content is text up to its end tag
  kBreakout = 1u << 11,     // leaves SVG or MathML content
  kIntegration = 1u << 12,  // inside SVG or MathML, holds HTML
};

enum class Kind : std::uint8_t {
  kOther,
  kP,
  kLi,
  kDdDt,
  kHeading,
  kOption,
  kOptgroup,
  kCell,
  kRow,
  kSection,
  kTablePart,
  kTable,
  kAnchor,
  kButton,
  kSelect,
  kForeign,
  kPlaintext,
};

struct TagInfo {
  std::string_view name;
  Kind kind;
  std::uint32_t flags;
};

constexpr std::uint32_t kBlock = kSpecial | kClosesP | kBreakout;

// Sorted by name.
constexpr TagInfo kTags[] = {
    {"a", Kind::kAnchor, kFormatting},
    {"address", Kind::kOther, kSpecial | kClosesP | kPlainBlock},
    {"annotation-xml", Kind::kOther, kIntegration},
    {"applet", Kind::kOther, kSpecial | kScope},
    {"area", Kind::kOther, kVoid},
    {"article", Kind::kOther, kSpecial | kClosesP},
    {"aside", Kind::kOther, kSpecial | kClosesP},
    {"b", Kind::kOther, kFormatting | kBreakout},
    {"base", Kind::kOther, kVoid},
    {"basefont", Kind::kOther, kVoid},
    {"bgsound", Kind::kOther, kVoid},
    {"big", Kind::kOther, kFormatting | kBreakout},
    {"blockquote", Kind::kOther, kBlock},
    {"body", Kind::kOther, kNotOpened | kBreakout},
    {"br", Kind::kOther, kVoid | kBreakout},
    {"button", Kind::kButton, kSpecial | kButtonScope},
    {"caption", Kind::kTablePart, kSpecial | kScope},
    {"center", Kind::kOther, kBlock},
    {"code", Kind::kOther, kFormatting | kBreakout},
    {"col", Kind::kOther, kVoid},
    {"colgroup", Kind::kTablePart, kSpecial},
    {"dd", Kind::kDdDt, kBlock},
    {"desc", Kind::kOther, kIntegration},
    {"details", Kind::kOther, kSpecial | kClosesP},
    {"dialog", Kind::kOther, kSpecial | kClosesP},
    {"dir", Kind::kOther, kSpecial | kClosesP},
    {"div", Kind::kOther, kBlock | kPlainBlock},
    {"dl", Kind::kOther, kBlock},
    {"dt", Kind::kDdDt, kBlock},
    {"em", Kind::kOther, kFormatting | kBreakout},
    {"embed", Kind::kOther, kVoid | kBreakout},
    {"fieldset", Kind::kOther, kSpecial | kClosesP},
    {"figcaption", Kind::kOther, kSpecial | kClosesP},
    {"figure", Kind::kOther, kSpecial | kClosesP},
    {"font", Kind::kOther, kFormatting | kBreakout},
    {"footer", Kind::kOther, kSpecial | kClosesP},
    {"foreignobject", Kind::kOther, kIntegration},
    {"form", Kind::kOther, kSpecial | kClosesP},
    {"frame", Kind::kOther, kVoid},
    {"frameset", Kind::kOther, kNotOpened},
    {"h1", Kind::kHeading, kBlock},
    {"h2", Kind::kHeading, kBlock},
    {"h3", Kind::kHeading, kBlock},
    {"h4", Kind::kHeading, kBlock},
    {"h5", Kind::kHeading, kBlock},
    {"h6", Kind::kHeading, kBlock},
    {"head", Kind::kOther, kNotOpened | kBreakout},
    {"header", Kind::kOther, kSpecial | kClosesP},
    {"hgroup", Kind::kOther, kSpecial | kClosesP},
    {"hr", Kind::kOther, kVoid | kBreakout},
    {"html", Kind::kOther, kNotOpened},
    {"i", Kind::kOther, kFormatting | kBreakout},
    {"iframe", Kind::kOther, kSpecial | kRawText},
    {"image", Kind::kOther, kVoid},
    {"img", Kind::kOther, kVoid | kBreakout},
    {"input", Kind::kOther, kVoid},
    {"keygen", Kind::kOther, kVoid},
    {"li", Kind::kLi, kBlock},
    {"link", Kind::kOther, kVoid},
    {"listing", Kind::kOther, kBlock},
    {"main", Kind::kOther, kSpecial | kClosesP},
    {"marquee", Kind::kOther, kSpecial | kScope},
    {"math", Kind::kForeign, 0},
    {"menu", Kind::kOther, kBlock},
    {"meta", Kind::kOther, kVoid | kBreakout},
    {"mi", Kind::kOther, kIntegration},
    {"mn", Kind::kOther, kIntegration},
    {"mo", Kind::kOther, kIntegration},
    {"ms", Kind::kOther, kIntegration},
    {"mtext", Kind::kOther, kIntegration},
    {"nav", Kind::kOther, kSpecial | kClosesP},
    {"nobr", Kind::kAnchor, kFormatting | kBreakout},
    {"noembed", Kind::kOther, kSpecial | kRawText},
    {"noframes", Kind::kOther, kSpecial | kRawText},
    {"object", Kind::kOther, kSpecial | kScope},
    {"ol", Kind::kOther, kBlock | kListScope},
    {"optgroup", Kind::kOptgroup, 0},
    {"option", Kind::kOption, 0},
    {"p", Kind::kP, kBlock | kPlainBlock},
    {"param", Kind::kOther, kVoid},
    {"plaintext", Kind::kPlaintext, kSpecial | kClosesP},
    {"pre", Kind::kOther, kBlock},
    {"ruby", Kind::kOther, kBreakout},
    {"s", Kind::kOther, kFormatting | kBreakout},
    {"script", Kind::kOther, kSpecial | kRawText},
    {"section", Kind::kOther, kSpecial | kClosesP},
    {"select", Kind::kSelect, kSpecial},
    {"small", Kind::kOther, kFormatting | kBreakout},
    {"source", Kind::kOther, kVoid},
    {"span", Kind::kOther, kBreakout},
    {"strike", Kind::kOther, kFormatting | kBreakout},
    {"strong", Kind::kOther, kFormatting | kBreakout},
    {"style", Kind::kOther, kSpecial | kRawText},
    {"sub", Kind::kOther, kBreakout},
    {"summary", Kind::kOther, kSpecial | kClosesP},
    {"sup", Kind::kOther, kBreakout},
    {"svg", Kind::kForeign, 0},
    {"table", Kind::kTable, kSpecial | kScope | kTableScope | kClosesP | kBreakout},
    {"tbody", Kind::kSection, kSpecial},
    {"td", Kind::kCell, kSpecial | kScope},
    {"template", Kind::kOther, kSpecial | kScope | kTableScope},
    {"textarea", Kind::kOther, kSpecial | kRawText},
    {"tfoot", Kind::kSection, kSpecial},
    {"th", Kind::kCell, kSpecial | kScope},
    {"thead", Kind::kSection, kSpecial},
    {"title", Kind::kOther, kSpecial | kRawText | kIntegration},
    {"tr", Kind::kRow, kSpecial},
    {"track", Kind::kOther, kVoid},
    {"tt", Kind::kOther, kFormatting | kBreakout},
    {"u", Kind::kOther, kFormatting | kBreakout},
    {"ul", Kind::kOther, kBlock | kListScope},
    {"var", Kind::kOther, kBreakout},
    {"wbr", Kind::kOther, kVoid},
    {"xmp", Kind::kOther, kSpecial | kClosesP | kRawText},
};

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

TagInfo Lookup(std::string_view name) {
  std::array<char, 16> lower{};
  if (name.size() <= lower.size()) {
    std::transform(name.begin(), name.end(), lower.begin(), AsciiLower);
    const std::string_view key(lower.data(), name.size());
    const auto* it =
        std::lower_bound(std::begin(kTags), std::end(kTags), key,
                         [](const TagInfo& t, std::string_view k) { return t.name < k; });
    if (it != std::end(kTags) && it->name == key) return *it;
  }
  return TagInfo{name, Kind::kOther, 0};
}

struct Entry {
  std::string_view name;
  Kind kind;
  std::uint32_t flags;
  bool foreign;
};

auto Is(Kind kind) {
  return [kind](const Entry& e) { return !e.foreign && e.kind == kind; };
}

auto IsNamed(std::string_view name) {
  return [name](const Entry& e) { return !e.foreign && SameName(e.name, name); };
}

enum class StartResult { kOpened, kRawText, kEndOfMarkup, kTooDeep };

class NestingModel {
 public:
  explicit NestingModel(std::size_t limit) : limit_(limit) {}

  // Entries looked at by the searches so far: the parser searches its stack the same way.
  std::uint64_t work() const { return work_; }

  StartResult Start(std::string_view name, bool self_closing) {
    const TagInfo tag = Lookup(name);
    if (InForeignContent()) {
      if ((tag.flags & kBreakout) == 0) {
        // SVG and MathML elements close themselves with "/>".
        if (self_closing) return StartResult::kOpened;
        return Push(Entry{name, tag.kind,
                          tag.flags & kIntegration ? kSpecial | kScope | kIntegration : 0u, true});
      }
      while (!open_.empty() && open_.back().foreign && (open_.back().flags & kIntegration) == 0) {
        open_.pop_back();
      }
    }
    if (tag.flags & (kVoid | kNotOpened)) return StartResult::kOpened;
    if (tag.flags & kRawText) return StartResult::kRawText;
    switch (tag.kind) {
      case Kind::kLi:
      case Kind::kDdDt: {
        const std::size_t item = FindItem(tag);
        if (item != kNone) open_.resize(item);
        CloseParagraph();
        break;
      }
      case Kind::kHeading:
        CloseParagraph();
        if (!open_.empty() && open_.back().kind == Kind::kHeading) open_.pop_back();
        break;
      case Kind::kOption:
      case Kind::kOptgroup:
        if (!open_.empty() && open_.back().kind == Kind::kOption) open_.pop_back();
        break;
      case Kind::kCell:
      case Kind::kRow:
      case Kind::kSection: {
        // Outside a table these start tags are dropped.
        if (!HasTable()) return StartResult::kOpened;
        const std::size_t same = Find(Is(tag.kind), kTableScope);
        if (same != kNone) open_.resize(same);
        break;
      }
      case Kind::kTablePart:
        if (!HasTable()) return StartResult::kOpened;
        break;
      case Kind::kTable: {
        // A table directly in a table (not in a cell) ends the outer one.
        const std::size_t context = FindTableContext();
        if (context != kNone && open_[context].kind != Kind::kCell &&
            open_[context].kind != Kind::kTablePart) {
          const std::size_t outer = Find(Is(Kind::kTable), kTableScope);
          if (outer != kNone) open_.resize(outer);
        }
        CloseParagraph();
        break;
      }
      case Kind::kAnchor: {
        const std::size_t old = Find(IsNamed(tag.name), kScope);
        if (old != kNone) open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(old));
        break;
      }
      case Kind::kButton: {
        const std::size_t old = Find(Is(Kind::kButton), kScope);
        if (old != kNone) open_.resize(old);
        break;
      }
      case Kind::kSelect: {
        const std::size_t old = Find(Is(Kind::kSelect), kTableScope);
        if (old != kNone) {
          open_.resize(old);
          return StartResult::kOpened;
        }
        break;
      }
      case Kind::kPlaintext:
        CloseParagraph();
        return StartResult::kEndOfMarkup;
      default:
        if (tag.flags & kClosesP) CloseParagraph();
        break;
    }
    return Push(Entry{name, tag.kind, tag.flags, tag.kind == Kind::kForeign});
  }

  void End(std::string_view name) {
    // In SVG or MathML content an end tag closes the nearest foreign element of its name.
    for (std::size_t i = open_.size(); i-- > 0 && open_[i].foreign;) {
      ++work_;
      if (SameName(open_[i].name, name)) {
        open_.resize(i);
        return;
      }
    }
    const TagInfo tag = Lookup(name);
    std::size_t found = kNone;
    switch (tag.kind) {
      case Kind::kP:
        found = Find(Is(Kind::kP), kScope | kButtonScope);
        break;
      case Kind::kLi:
        found = Find(Is(Kind::kLi), kScope | kListScope);
        break;
      case Kind::kHeading:
        found = Find(Is(Kind::kHeading), kScope);
        break;
      case Kind::kCell:
      case Kind::kRow:
      case Kind::kSection:
      case Kind::kTablePart:
      case Kind::kTable:
      case Kind::kSelect:
        found = Find(IsNamed(name), kTableScope);
        break;
      default:
        if (tag.flags & (kVoid | kNotOpened)) return;
        if (tag.flags & kFormatting) {
          found = Find(IsNamed(name), kScope);
          if (found == kNone) return;
          // Misnested formatting: the parser moves the element out of the stack and keeps the
          // blocks opened inside it.
          for (std::size_t i = found + 1; i < open_.size(); ++i) {
            ++work_;
            if (open_[i].flags & kSpecial) {
              open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(found));
              return;
            }
          }
        } else if (tag.flags & kSpecial) {
          found = Find(IsNamed(name), kScope);
        } else {
          found = Find(IsNamed(name), kSpecial);
        }
        break;
    }
    if (found != kNone) open_.resize(found);
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // The index of the nearest open entry matching target, searching from the top and giving up
  // at an entry with one of the stop flags.
  template <class Target>
  std::size_t Find(const Target& target, std::uint32_t stop) {
    for (std::size_t i = open_.size(); i-- > 0;) {
      ++work_;
      if (target(open_[i])) return i;
      if (open_[i].flags & stop) return kNone;
    }
    return kNone;
  }

  std::size_t FindItem(const TagInfo& tag) {
    for (std::size_t i = open_.size(); i-- > 0;) {
      ++work_;
      const Entry& e = open_[i];
      if (!e.foreign && (tag.kind == Kind::kLi ? e.kind == Kind::kLi : e.kind == Kind::kDdDt)) {
        return i;
      }
      if ((e.flags & kSpecial) && (e.flags & kPlainBlock) == 0) return kNone;
    }
    return kNone;
  }

  std::size_t FindTableContext() {
    for (std::size_t i = open_.size(); i-- > 0;) {
      ++work_;
      if (open_[i].foreign) continue;
      switch (open_[i].kind) {
        case Kind::kTable:
        case Kind::kSection:
        case Kind::kRow:
        case Kind::kCell:
        case Kind::kTablePart:
          return i;
        default:
          break;
      }
    }
    return kNone;
  }

  bool HasTable() { return Find(Is(Kind::kTable), kTableScope) != kNone; }

  void CloseParagraph() {
    const std::size_t p = Find(Is(Kind::kP), kScope | kButtonScope);
    if (p != kNone) open_.resize(p);
  }

  bool InForeignContent() const {
    return !open_.empty() && open_.back().foreign && (open_.back().flags & kIntegration) == 0;
  }

  StartResult Push(const Entry& e) {
    if (open_.size() >= limit_) return StartResult::kTooDeep;
    open_.push_back(e);
    return StartResult::kOpened;
  }

  const std::size_t limit_;
  std::vector<Entry> open_;
  std::uint64_t work_ = 0;
};

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsHtmlSpace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// The ">" that ends a tag whose name ends at i; a quoted attribute value may hold ">".
std::size_t TagEnd(std::string_view s, std::size_t i) {
  for (; i < s.size(); ++i) {
    if (s[i] == '>') return i;
    if (s[i] != '=') continue;
    std::size_t v = i + 1;
    while (v < s.size() && IsHtmlSpace(s[v])) ++v;
    if (v < s.size() && (s[v] == '"' || s[v] == '\'')) {
      const std::size_t close = s.find(s[v], v + 1);
      if (close == std::string_view::npos) return close;
      i = close;
    }
  }
  return std::string_view::npos;
}

// Past the end tag of a raw-text element whose content starts at i.
std::size_t RawTextEnd(std::string_view s, std::size_t i, std::string_view name) {
  for (;;) {
    i = s.find("</", i);
    if (i == std::string_view::npos) return i;
    const std::size_t after = i + 2 + name.size();
    if (after <= s.size() && SameName(s.substr(i + 2, name.size()), name) &&
        (after == s.size() || IsHtmlSpace(s[after]) || s[after] == '/' || s[after] == '>')) {
      const std::size_t gt = TagEnd(s, after);
      return gt == std::string_view::npos ? gt : gt + 1;
    }
    i += 2;
  }
}

}  // namespace

RenderedTree RenderHtmlDocument(std::string_view text, const TreeLimits& limits) {
  ParseArena arena(limits.memory_bytes, limits.time);
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = ArenaAllocate;
  options.deallocator = ArenaRelease;
  options.userdata = &arena;
  // Recording errors copies the stack of open elements per error: quadratic memory on
  // malformed input, and nothing here reads them.
  options.max_errors = 0;
  const GumboOutput* const output = ParseInArena(arena, options, text);
  RenderedTree rendered;
  if (output == nullptr) {
    rendered.fault = TreeFault::kTooComplex;
    return rendered;
  }
  rendered.text.reserve(text.size() + text.size() / 4 + 64);
  if (!AppendDocument(rendered.text, *output->document)) {
    rendered.text.clear();
    rendered.fault = TreeFault::kUnrenderable;
  }
  // The tree lives in the arena and goes with it; the parser's own destroy would recurse as
  // deep as the tree.
  return rendered;
}

NestingCheck CheckNesting(std::string_view s, const NestingLimits& limits) {
  NestingModel model(limits.depth);
  constexpr auto npos = std::string_view::npos;
  std::size_t i = 0;
  while ((i = s.find('<', i)) != npos && i + 1 < s.size()) {
    const char c = s[i + 1];
    if (c == '!' || c == '?') {
      // Comments, doctypes and bogus comments.
      std::size_t end;
      if (c == '!' && s.compare(i, 4, "<!--") == 0) {
        if (s.compare(i + 4, 1, ">") == 0 || s.compare(i + 4, 2, "->") == 0) {
          i = s.find('>', i + 4) + 1;
          continue;
        }
        end = s.find("-->", i + 4);
        if (end != npos) end += 2;
      } else {
        end = s.find('>', i + 2);
      }
      if (end == npos) return NestingCheck::kFits;
      i = end + 1;
      continue;
    }
    const bool closing = c == '/';
    const std::size_t name_start = closing ? i + 2 : i + 1;
    if (name_start >= s.size() || !IsAsciiLetter(s[name_start])) {
      if (closing) {
        // "</>" is dropped, "</" before anything else opens a bogus comment.
        const std::size_t end = s.find('>', i + 2);
        if (end == npos) return NestingCheck::kFits;
        i = end + 1;
      } else {
        ++i;
      }
      continue;
    }
    std::size_t name_end = name_start;
    while (name_end < s.size() && !IsHtmlSpace(s[name_end]) && s[name_end] != '/' &&
           s[name_end] != '>') {
      ++name_end;
    }
    const std::size_t gt = TagEnd(s, name_end);
    if (gt == npos) return NestingCheck::kFits;  // a tag cut off by the end of the text is dropped
    const std::string_view name = s.substr(name_start, name_end - name_start);
    i = gt + 1;
    if (model.work() > limits.work) return NestingCheck::kTooTangled;
    if (closing) {
      model.End(name);
      continue;
    }
    switch (model.Start(name, s[gt - 1] == '/')) {
      case StartResult::kOpened:
        break;
      case StartResult::kTooDeep:
        return NestingCheck::kTooDeep;
      case StartResult::kEndOfMarkup:
        return NestingCheck::kFits;
      case StartResult::kRawText:
        i = RawTextEnd(s, i, name);
        if (i == npos) return NestingCheck::kFits;
        break;
    }
  }
  return NestingCheck::kFits;
}

}  // namespace common
