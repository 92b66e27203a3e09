// The HTML5 parse and serialisation under the cleaner, with the bounds that keep a hostile body
// from taking the process down: the parser runs in an arena of its own with a byte budget and a
// deadline, and a cheap scan refuses deep nesting before the parser sees it (the parser's tree
// construction is quadratic in the depth of open elements).
#pragma once

#include <chrono>
#include <cstddef>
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

// True when the elements open at some point of text could nest deeper than limit: an estimate
// of the parser's stack of open elements that follows its implied closings (paragraphs, list
// items, cells, adoption of misnested formatting) and its ignored end tags, so that ordinary
// sloppy markup is not counted as nesting while markup built to nest is.
bool NestsDeeperThan(std::string_view text, std::size_t limit);

}  // namespace common
