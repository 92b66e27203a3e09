// The HTML5 parse and serialisation under the cleaner, with the bounds that keep a hostile body
// from taking the process down: the parser runs in an arena of its own with a byte budget and a
// deadline, and a cheap scan refuses deep nesting before the parser sees it (the parser's tree
// construction is quadratic in the depth of open elements).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

enum class TreeFault {
  kNone,
  kTooComplex,    // the parse went past its memory budget or its deadline
  kUnrenderable,  // the tree has a shape the serialisation cannot write (children of a void name)
};

struct TreeLimits {
  std::size_t memory_bytes;
  std::chrono::steady_clock::duration time;
};

struct RenderedTree {
  std::string text;
  TreeFault fault = TreeFault::kNone;
};

// Parses text as a whole document and writes the tree back as HTML: the document wrapped in
// html/head/body, attributes as ` name="value"` in source order, text and attribute values with
// only & < > " ' and carriage return escaped ("&amp;" "&lt;" "&gt;" "&#34;" "&#39;" "&#13;"),
// the text of script, style, xmp, iframe, noembed, noframes and plaintext as it stands, comments
// verbatim and void elements as "<br/>". Text is on its way only when fault is kNone.
RenderedTree RenderHtmlDocument(std::string_view text, const TreeLimits& limits);

enum class NestingCheck {
  kFits,
  kTooDeep,     // elements would nest deeper than the depth limit
  kTooTangled,  // the parser would search its stack of open elements for too long
};

struct NestingLimits {
  std::size_t depth;
  std::uint64_t work;  // entries of the stack looked at, over the whole text
};

// Whether the elements open at some point of text could nest too deep, and whether the parser's
// searches of its stack of open elements (one per tag, as deep as the stack) would take too
// long. An estimate of the parser's stack that follows its implied closings (paragraphs, list
// items, cells, adoption of misnested formatting) and its ignored end tags, so that ordinary
// sloppy markup is not counted as nesting while markup built to nest is.
NestingCheck CheckNesting(std::string_view text, const NestingLimits& limits);

}  // namespace common
