/*
 * Checks the HTML cleaning from several sides. Fixed cases compare ClearHtml with text worked out
 * by hand, bound cases check what it refuses, and CheckNesting, RenderHtmlDocument and
 * FilterDetail are tested on their own. The random test compares ClearHtml with ReferenceClean,
 * which spells out the cleaning steps as regular expressions. ReferenceClean calls the same
 * RenderHtmlDocument, so the comparison says little about the tree writer, and the HtmlTree tests
 * have to cover it. A change to a cleaning step must be made in ReferenceClean as well.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "common/convert.hpp"
#include "common/html_clean.hpp"
#include "common/html_tree.hpp"
#include "common/utf8.hpp"

namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  // n is converted to size_t here, so a negative count would wrap to a huge reserve.
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each expected text is worked out from the cleaning steps by hand; the fingerprint is the
// SHA-256 of the expected text's letters, digits and CJK ideographs (computed apart from the code
// under test).
struct CleanCase {
  const char* name;
  std::string in;
  std::string cleaned;
  std::string fingerprint;
};

// Digests shared by several rows. Tags and blanks do not count for a fingerprint, so ab and
// a<br/>b both have kAbSha.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kXSha = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";
const std::string kAbSha = "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603";

// The first row shows the way of the line breaks. Each p tag, opening or closing, becomes a line
// feed, which gives line feeds around Hello and World and two between them. The ends are trimmed,
// the two in the middle collapse into one, and that one is written as <br/>. The html, head and
// body tags that the parser adds vanish like other tags that are not kept.
TEST(HtmlClean, CasesGiveTheirTextAndFingerprint) {
  // Several results follow from the order of the steps. A tag is lower-cased before an input is
  // replaced by its value, so Zhang San arrives as zhang san. The parser adds tbody, which is then
  // kept as a table tag. A closing table tag gives a line break, but one at the very end is
  // trimmed away, so the nested tables show a break after the inner table alone.
  const CleanCase cases[] = {
      {"paragraphs", "<p>Hello</p><p>World</p>", "Hello<br/>World",
       "872e4e50ce9990d8b041330c47c9ddd11bec6b503ae9386a99da8584e9bb12c4"},
      {"table with border and colspan, text after",
       R"(<table border="1"><tr><td colspan="2">A</td></tr></table>After)",
       R"(<table border="1"><tbody><tr><td colspan="2">A</td></tr></tbody></table><br/>After)",
       "89164f8b0296437654be26a7873eeff27d456c20a533a92e8070b8f254664b29"},
      {"zero border, padding and spacing",
       R"(<table border="0" cellpadding="0" cellspacing="0"><tr><td>x</td></tr></table>)",
       "<table><tbody><tr><td>x</td></tr></tbody></table>", kXSha},
      {"border digits past any integer",
       R"(<table border="000000000000000000000000000000000000000001"><tr><td>x</td></tr></table>)",
       R"(<table border="1"><tbody><tr><td>x</td></tr></tbody></table>)", kXSha},
      {"long run of zeros is no border",
       R"(<table border="00000000000000000000000000"><tr><td>x</td></tr></table>)",
       "<table><tbody><tr><td>x</td></tr></tbody></table>", kXSha},
      {"cellpadding alone gives a border",
       R"(<table width="600" cellpadding="3"><tr><td>x</td></tr></table>)",
       R"(<table border="1"><tbody><tr><td>x</td></tr></tbody></table>)", kXSha},
      {"spans", R"(<span style="color:red">红色</span>文字)", "红色文字",
       "d85b659153a8746ecd2c87d25bea2c60a58dbe31bcb72b5d276d1590faf52e94"},
      {"hidden cell with a blank in display: none",
       R"(<table><tr><td style="display: none">a</td><td>b</td></tr></table>)",
       R"(<table><tbody><tr><td style="display:none">a</td><td>b</td></tr></tbody></table>)",
       kAbSha},
      {"script and style without > go whole",
       "<p>a</p><script>var x = 1;</script><style>p{color:red}</style><p>b</p>", "a<br/>b", kAbSha},
      {"script holding > loses its tags only, its text unescaped",
       "<p>x</p><script>if (a > b) {}</script>", "x<br/>if (a > b) {}",
       "f6725c44ed31779900b0860fc645b9eca1127a7ace73a8e19783de14477fa9a7"},
      {"hidden input", R"(<p>a<input type="hidden" name="t" value="v">b</p>)", "ab", kAbSha},
      {"hidden input in apostrophes", "<input type='hidden' value='v'>ab", "ab", kAbSha},
      {"input replaced by its value, lower-cased with its tag",
       R"(<p>姓名：<INPUT TYPE="text" VALUE="Zhang San"></p>)", "姓名：zhang san",
       "6f5c3da7f214c6730618180e8280331f43831c19b1e335a5561bbce324c23f22"},
      {"entities resolved and written back", "a &amp; b; &lt; &quot;q&quot; it&#39;s &gt;",
       "a &amp; b; &lt; &#34;q&#34; it&#39;s &gt;",
       "32a26563406072c27a644d89b5758b590aa14cc9fedf8fc79441a91815269069"},
      {"carriage return reference", "a&#13;b", "a&#13;b",
       "1925242004911b0ccccec880a70dd701fd51634f6f62136e41ff44d8fe2e5de1"},
      {"no-break space stays a character", "a&nbsp;b", "a\u00A0b", kAbSha},
      {"stray less-than", "a < b", "a &lt; b",
       "3a8d9ae60db625af7ab2f76f59775554084193dc17b32e492929ebfec176d81a"},
      {"ends trimmed, blanks opening an inner line kept",
       "\u3000\u00A0 Hello\n   World \u00A0\u3000", "Hello<br/>   World",
       "872e4e50ce9990d8b041330c47c9ddd11bec6b503ae9386a99da8584e9bb12c4"},
      {"blanks before a line break collapse into it", "a  \n  b", "a<br/>  b", kAbSha},
      {"line feed after a tag goes", "<span>a</span>\nb", "ab", kAbSha},
      {"en space goes", "a\u2002b", "ab", kAbSha},
      {"comment", "<p>a<!-- note -->b</p>", "ab", kAbSha},
      {"comment written verbatim, its > ends a tag", "<p>a<!-- x > y -->b</p>", "a y -->b",
       "9cfcf0c3476bde7668418ea59afd551886c45861f22065243ecff70249a22940"},
      {"nested tables",
       R"(<table><tr><td><table cellspacing="2"><tr><td rowspan="3" colspan="1">x</td></tr></table></td></tr></table>)",
       R"(<table><tbody><tr><td><table border="1"><tbody><tr><td colspan="1" rowspan="3">x</td></tr></tbody></table><br/></td></tr></tbody></table>)",
       kXSha},
      {"misnested and unclosed markup", "<div><b>bold<i>both</b>italic</i></div><p>unclosed<p>next",
       "boldbothitalic<br/>unclosed<br/>next",
       "4664d094770c82a429c928ddd9329b5143412c179e439affcd119fc44b8f43d9"},
      {"tag cut off by the end", "<p>text<b", "text",
       "982d9e3eb996f559e633f4d194def3761d909f5a3b647d1a851fead67c32c9d1"},
      {"whole document: the title's text stays",
       "<!DOCTYPE html><html><head><title>T</title></head><body><p>a</p></body></html>", "T<br/>a",
       "518f962aec78efd4ff5a9268b7e03e5137736cf3d45dd38fca16cbfcde7d5f25"},
      {"title escaped", "<title>a&amp;b<c></title>", "a&amp;b&lt;c&gt;",
       "f47824f18868cfd069d813c2fffc239ef5f5abf2dd33776e196aab6b090d4388"},
      {"textarea escaped", R"(<textarea>x < y & "z"</textarea>)", "x &lt; y &amp; &#34;z&#34;",
       "a5920d20cb7185fd66483be43da04428878a17edc00cfea1043a58e0a6be9fcd"},
      {"noscript escaped", "x<noscript>a&amp;b</noscript>", "xa&amp;b",
       "da840a4b1679ae6174ce13de0d264f1b9c259f2154e4c7000a13c90456331e14"},
      {"iframe text written as it stands", "x<iframe>a&amp;b</iframe>", "xa&amp;b",
       "da840a4b1679ae6174ce13de0d264f1b9c259f2154e4c7000a13c90456331e14"},
      {"xmp text written as it stands", "<xmp>a & b <i></xmp>", "a & b", kAbSha},
      {"plaintext runs to the end", "<plaintext>a<b>&amp;", "a&amp;",
       "3d67161d736432f554be376fdf43420b330e7ad81317903cbfa1d4c7755d35d0"},
      {"upper-case table with Chinese attribute values",
       R"(<TABLE BORDER="2" TITLE="标题"><TR><TD COLSPAN="3" STYLE="DISPLAY:NONE">内容</TD></TR></TABLE>)",
       R"(<table border="1"><tbody><tr><td colspan="3" style="display:none">内容</td></tr></tbody></table>)",
       "7a688306423bec17ca6b53aca56e5c4f2b432380ce4b681ad9c1995445fb48a0"},
      {"tags lower-cased beyond ASCII, text left as it is",
       "\u00C4B<INPUT VALUE=\"\u00C4\u00D6 \u041F\u0420\u0418\u0412\u0415\u0422\">",
       "\u00C4B\u00E4\u00F6 \u043F\u0440\u0438\u0432\u0435\u0442",
       "df7e70e5021544f4834bbee64a9e3789febc4be81470df629cad6ddb03320a5c"},
      {"div with attributes breaks only where it ends", R"(x<div class="c">a</div>b)", "xa<br/>b",
       "8906bb0efdf319cfb033b78e340740dd50a8df05aca21cc1ee67af2eed186d98"},
      {"br and center", "a<br>b<center>c</center>d", "a<br/>b<br/>c<br/>d",
       "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589"},
      {"h5 breaks, h6 does not", "<h5>t</h5>x<h6>u</h6>y", "t<br/>xuy",
       "dca78883000fc29ec74621b143f864ce04545dd6345335b8ddd738d8403b28b9"},
      {"header section and cell with rowspan",
       R"(<table><thead><tr><th rowspan="2">h</th></tr></thead></table>)",
       R"(<table><thead><tr><th rowspan="2">h</th></tr></thead></table>)",
       "aaa9402664f1a41f40ebbc52c9993eb66aeb366602958fdfaa283b71e64db123"},
      {"a tag is rebuilt by the kept name it starts with",
       R"(a<video><track kind="captions"></video>b)", "a<tr>b", kAbSha},
      {"spans kept verbatim, spans that are no number dropped",
       R"(<table><tr><td colspan="x" rowspan="02">v</td></tr></table>)",
       R"(<table><tbody><tr><td rowspan="02">v</td></tr></tbody></table>)",
       "4c94485e0c21ae6c41ce1dfe7b6bfaceea5ab68e40a2476f50208e526f506080"},
      {"a tree that cannot be written: the text before the parse goes on",
       "a & b<svg><input>x</input></svg>", "a & bx",
       "b2bdab4230154046ad0b7dfa830a9260caa5bd6ae230e582a2244ab4bf0b4ca5"},
      // The records so far were cleaned by a parser that reads character references before it
      // drops the line feed opening a pre, and drops a carriage return there too.
      {"carriage return as a reference opening pre", "<pre>&#13;K</pre>", "K",
       "86be9a55762d316a3026c2836d044f5fc76e34da10e1b45feee5f18be7edb177"},
      {"only the first carriage return opening pre", "<p>a</p><pre>&#13;&#13;b</pre>",
       "a<br/>&#13;b", "1925242004911b0ccccec880a70dd701fd51634f6f62136e41ff44d8fe2e5de1"},
      {"carriage return and line feed opening pre once a script is gone",
       "<pre><script>p{x:1}</style>&#13;\nx</pre>", "x", kXSha},
      {"line feed as a reference opening pre", "<pre>&#10;c</pre>", "c",
       "2e7d2c03a9507ae265ecf5b5356885a53393a2029d241394997265a1a25aefc6"},
      {"empty", "", "", kEmptySha},
      {"white space only", " \u3000\n\u00A0", "", kEmptySha},
  };
  // One Cut serves the whole table, so the rows also show that a call leaves nothing behind for
  // the next.
  const common::Cut cut = common::NewCut();
  for (const CleanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const common::Cleaned got = cut.ClearHtml(c.in);
    ASSERT_TRUE(got.ok()) << got.refusal;
    EXPECT_EQ(got.text, c.cleaned);
    // Hashing the cleaned text ties the cleaning to Sha: a change in either one breaks the stored
    // fingerprint.
    EXPECT_EQ(common::Sha(got.text), c.fingerprint);
  }
}

TEST(HtmlClean, OutputIsUtf8) {
  const common::Cut cut = common::NewCut();
  // 0xFF does not occur in UTF-8, and 0xC3 needs a continuation byte, which < is not. Each stray
  // byte becomes one U+FFFD.
  const common::Cleaned stray = cut.ClearHtml("a\xFF<p>\xC3</p>");
  ASSERT_TRUE(stray.ok());
  EXPECT_EQ(stray.text, "a\uFFFD<br/>\uFFFD");
  // Past U+10FFFF a reference means U+FFFD, however far past.
  const common::Cleaned past = cut.ClearHtml("&#1114112;&#99999999999999999999999999999;");
  ASSERT_TRUE(past.ok());
  EXPECT_EQ(past.text, "\uFFFD\uFFFD");
}

TEST(HtmlClean, BodiesPastTheBoundsAreRefused) {
  const common::Cut cut = common::NewCut();
  struct Refused {
    const char* name;
    std::string in;
    // A part of the refusal that tells the bounds apart: 嵌套 for nesting, 复杂 for complexity, 过大 for
    // size.
    const char* says;
  };
  // A hundred rounds that each reopen 400 distinct formatting elements 500 times: the parser
  // would build twenty million elements from 130 KB.
  std::string reopened;
  // The ids keep the elements distinct. An HTML parser remembers at most three equal formatting
  // elements for reopening, so 400 plain b tags would not add up.
  for (int i = 0; i < 400; ++i) reopened += "<b id=" + std::to_string(i) + ">";
  reopened = Repeat("<div>", 500) + reopened + Repeat("</div>x", 500);
  reopened += Repeat(Repeat("<div>", 500) + Repeat("</div>x", 500), 100);
  // The div and table row has as many end tags as start tags, yet the depth grows, because an end
  // tag outside its scope is ignored. In the row before the last, each of 120000 unmatched end
  // tags is looked up in a stack of 999 spans, about 120 million steps, though the depth alone
  // would pass.
  const Refused cases[] = {
      {"20000 unclosed divs", Repeat("<div>", 20000), "嵌套"},
      {"end tags the parser ignores", Repeat("<div><table></div></table>", 5000), "嵌套"},
      {"unclosed list items in their lists", Repeat("<ul><li>", 5000), "嵌套"},
      {"formatting reopened without end", reopened, "复杂"},
      {"end tags searched through a deep stack", Repeat("<span>", 999) + Repeat("</x>", 120000),
       "复杂"},
      {"too large", std::string(common::kCleanMaxBytes + 1, 'a'), "过大"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const common::Cleaned got = cut.ClearHtml(c.in);
    EXPECT_FALSE(got.ok());
    EXPECT_NE(got.refusal.find(c.says), std::string::npos) << got.refusal;
    // A refusal carries no partial text, so a caller has to look at ok() to tell it from a body
    // that cleans to nothing.
    EXPECT_EQ(got.text, "");
  }
}

TEST(HtmlClean, OrdinaryBodiesNearTheBoundsAreCleaned) {
  const common::Cut cut = common::NewCut();
  // The second entry is exactly kCleanMaxBytes long and passes, while one byte more is refused
  // above, so the bound is inclusive. The list, table and option entries never close their
  // elements, but the parser closes each when the next begins, so the depth stays small.
  const std::string cases[] = {
      Repeat("<div>", 900) + "x",
      std::string(common::kCleanMaxBytes, 'a'),
      // Sloppy markup whose elements the parser closes itself.
      Repeat("<p>x", 5000),
      "<ul>" + Repeat("<li>x", 5000),
      "<table>" + Repeat("<tr><td>x", 5000),
      Repeat("<font><p>x</font></p>", 5000),
      Repeat("<a href=x>y", 5000),
      "<select>" + Repeat("<option>x", 5000),
      "<dl>" + Repeat("<dt>x<dd>y", 5000),
      "<svg>" + Repeat("<path d='M0'/>", 5000),
      "<script>" + Repeat("<div>", 5000) + "</script>",
      "<!--" + Repeat("<div>", 5000) + "-->",
  };
  for (const std::string& in : cases) {
    // One of the inputs is as long as the size bound, so the trace shows just its start.
    SCOPED_TRACE(in.substr(0, 40));
    EXPECT_TRUE(cut.ClearHtml(in).ok());
  }
}

TEST(HtmlNesting, EstimatesTheParsersStack) {
  struct Case {
    const char* name;
    std::string text;
    common::NestingCheck want;
  };
  using enum common::NestingCheck;
  // The estimate has to follow the parser's rules, not count tags. A div inside a paragraph closes
  // the paragraph, a heading closes an open heading, and the slash in <div/> closes nothing
  // outside SVG. Forty rounds of table, tr and td already open 120 elements, which is past the
  // limit of 100.
  const Case cases[] = {
      {"at the limit", Repeat("<div>", 100), kFits},
      {"past the limit", Repeat("<div>", 101), kTooDeep},
      {"closed as they go", Repeat("<div><span>x</span></div>", 500), kFits},
      {"void elements", Repeat("<br><img src=x><hr>", 500), kFits},
      {"end tags of other elements do not close", Repeat("<div></span>", 101), kTooDeep},
      {"end tags out of scope do not close", Repeat("<span></div>", 101), kTooDeep},
      {"misnested formatting keeps the block", Repeat("<b><div></b>", 101), kTooDeep},
      {"headings close headings", Repeat("<h1>a<h2>b", 500), kFits},
      {"table in table without a cell ends it", Repeat("<table><table>", 500), kFits},
      {"tables in cells nest", Repeat("<table><tr><td>", 40), kTooDeep},
      {"self-closing only counts in SVG", Repeat("<div/>", 101), kTooDeep},
      {"quoted > inside a tag", Repeat(R"(<div title="a>b"><p>x</p></div>)", 500), kFits},
      {"raw text is not markup", "<textarea>" + Repeat("<div>", 500) + "</textarea>", kFits},
      {"a tag cut off ends the scan", Repeat("<div>", 50) + "<div title=\"" + Repeat("<div>", 500),
       kFits},
      {"plaintext ends the markup", "<plaintext>" + Repeat("<div>", 500), kFits},
      {"breaking out of SVG closes it", Repeat("<svg><g><p>x</p>", 500), kFits},
      {"end tags searched through a deep stack", Repeat("<span>", 99) + Repeat("</x>", 1100),
       kTooTangled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first limit is the depth: 100 open divs fit and 101 do not. The second bounds the search
    // work: 1100 unmatched end tags against 99 open spans make 108,900 steps, more than 100,000.
    EXPECT_EQ(common::CheckNesting(c.text, {100, 100'000}), c.want);
  }
}

TEST(HtmlTree, WritesTheDocumentBack) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The parser supplies html, head and body when the input has none, so they frame the expected
  // texts. The style row spells its frame out because style goes into the head.
  const std::string kOpen = "<html><head></head><body>";
  const std::string kClose = "</body></html>";
  // In the pre rows the parser drops one line feed right after the start tag, and the writer puts
  // one back if the text still opens with one, so that a second parse gives the same text. With
  // &#13; followed by two line feeds, the carriage return and the first line feed go, x keeps one
  // in front, and the writer adds one: two are written.
  const Case cases[] = {
      {"doctype, attributes, void elements, comment",
       R"(<!DOCTYPE html><p b="1" a='x"y&z'>x<br>y<img src="i.png"></p><!--c-->)",
       "<!DOCTYPE html>" + kOpen +
           R"(<p b="1" a="x&#34;y&amp;z">x<br/>y<img src="i.png"/></p><!--c-->)" + kClose},
      {"public and system identifiers",
       R"(<!DOCTYPE html PUBLIC "-//W3C//DTD HTML 4.01//EN" "http://www.w3.org/TR/html4/strict.dtd">)",
       R"(<!DOCTYPE html PUBLIC "-//W3C//DTD HTML 4.01//EN" "http://www.w3.org/TR/html4/strict.dtd">)" +
           kOpen + kClose},
      {"text escapes", "<p>&amp;&lt;&gt;&quot;&#39;&#13;&nbsp;</p>",
       kOpen + "<p>&amp;&lt;&gt;&#34;&#39;&#13;\u00A0</p>" + kClose},
      {"raw text", "<style>a>b&amp;</style>",
       "<html><head><style>a>b&amp;</style></head><body>" + kClose},
      {"a line feed opening pre is written twice", "<pre>\n\nx</pre>",
       kOpen + "<pre>\n\nx</pre>" + kClose},
      {"a carriage return reference opening pre is dropped with the line feed after it",
       "<pre>&#13;\n\nx</pre><textarea>&#x0D;y</textarea><listing>&#13;&#13;z</listing>",
       kOpen + "<pre>\n\nx</pre><textarea>y</textarea><listing>&#13;z</listing>" + kClose},
      {"only right after the start tag", "<pre><b></b>&#13;x</pre><pre>\n&#13;y</pre><p>&#13;z</p>",
       kOpen + "<pre><b></b>&#13;x</pre><pre>&#13;y</pre><p>&#13;z</p>" + kClose},
      {"SVG names and namespaced attributes",
       R"(<svg><clippath viewbox="0"></clippath><a xlink:href="u"></a></svg>)",
       kOpen + R"(<svg><clipPath viewBox="0"></clipPath><a xlink:href="u"></a></svg>)" + kClose},
      {"unknown elements", "<o:p>x</o:p>", kOpen + "<o:p>x</o:p>" + kClose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limits are generous so that the rows test the writing and not the budget.
    const common::RenderedTree got =
        common::RenderHtmlDocument(c.in, {64u << 20, std::chrono::seconds(60)});
    ASSERT_EQ(got.fault, common::TreeFault::kNone);
    EXPECT_EQ(got.text, c.out);
  }
}

TEST(HtmlTree, DeepTreesAreWrittenAndBudgetsHold) {
  const common::TreeLimits roomy{256u << 20, std::chrono::seconds(60)};
  // A writer that called itself once per level would need 100,000 nested calls here.
  const common::RenderedTree deep = common::RenderHtmlDocument(Repeat("<span>", 100000), roomy);
  ASSERT_EQ(deep.fault, common::TreeFault::kNone);
  EXPECT_EQ(deep.text, "<html><head></head><body>" + Repeat("<span>", 100000) +
                           Repeat("</span>", 100000) + "</body></html>");

  const common::TreeLimits tight{1u << 20, std::chrono::seconds(60)};
  // The input is 800,000 bytes, less than the 1,048,576 allowed, so the budget has to cover more
  // than the length of the text.
  EXPECT_EQ(common::RenderHtmlDocument(Repeat("<p>x</p>", 100000), tight).fault,
            common::TreeFault::kTooComplex);
  // An input element inside SVG parses but cannot be written back. The cleaning then goes on with
  // the text from before the parse, as the row with the same body shows.
  EXPECT_EQ(common::RenderHtmlDocument("a<svg><input>x</input></svg>", roomy).fault,
            common::TreeFault::kUnrenderable);
}

TEST(FilterDetail, KeepsLettersDigitsAndCommonIdeographs) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Something counts as a tag when it has at least one character between < and >. Neither the
  // unclosed tag nor <> does, so their brackets go as punctuation and the words stay. Entities are
  // not resolved: &amp; leaves amp.
  const Case cases[] = {
      {"<p>招标 公告 2024</p>", "招标公告2024"},
      {"a<b>c</b>d", "acd"},
      {"Hello, World!", "HelloWorld"},
      {"价格：100元（含税）", "价格100元含税"},
      {"<a href='x'>链接</a>\u3000\u00A0tab\t\u2003", "链接tab"},
      {"\uFF21\uFF22\uFF23\uFF11\uFF12\uFF13", ""},  // full-width forms are not ASCII
      {"<unclosed tag text", "unclosedtagtext"},
      {"a<>b", "ab"},
      {"\u4E00\u9FA5\u9FA6", "\u4E00\u9FA5"},  // the range ends at U+9FA5
      {"a&amp;b<br/>c", "aampbc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(common::FilterDetail(c.in), c.want);
  }
}

}  // namespace

// ---- The cleaning written out with the patterns of its definition, against random bodies -----

namespace {

// The search goes on after the inserted text, so a replacement containing from is not replaced
// again. from must not be empty, because find would then match at each position and the loop would
// not end.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Every match of `<[^>]+>` replaced by rewrite(match).
template <class Rewrite>
std::string MapTags(const std::string& s, Rewrite rewrite) {
  static const RE2 kTag("<[^>]+>");
  std::string out;
  // rest and match are views into s, which therefore has to stay unchanged during the loop.
  // rewrite gets its own copy of the tag.
  re2::StringPiece rest = s;
  re2::StringPiece match;
  // The pattern needs at least three characters, so rest shrinks each time and the loop ends. A
  // tag may contain <: in a<b<c>d the match is <b<c>.
  while (kTag.Match(rest, 0, rest.size(), RE2::UNANCHORED, &match, 1)) {
    out.append(rest.data(), match.data() - rest.data());
    out += rewrite(std::string(match));
    rest.remove_prefix(match.data() + match.size() - rest.data());
  }
  out.append(rest.data(), rest.size());
  return out;
}

// Takes one whole tag, already in lower case, and returns what stands in its place: a rebuilt
// table tag, a line feed that later becomes <br/>, or nothing.
std::string ReferenceTagRule(std::string t) {
  static const RE2 kCols(R"((colspan="\d+"))");
  static const RE2 kRows(R"((rowspan="\d+"))");
  static const RE2 kBorder(R"re((border="(\d+)")|(cellpadding="(\d+)")|(cellspacing="(\d+)"))re");
  // With the blanks gone a table tag reads <tableborder="1">, so names are matched as prefixes and
  // the patterns need no blanks. It also lets "display: none" match display:none below.
  t = ReplaceAll(t, " ", "");
  // thead has to come before th, because <thead starts with <th and a thead with attributes would
  // be rebuilt as a th.
  for (const std::string x : {"table", "thead", "tfoot", "tbody", "th", "td", "tr"}) {
    if (t == "<" + x + ">" || t == "</" + x + ">") return t == "</table>" ? t + "\n" : t;
    // A prefix is enough, so <track kind="captions"> turns into <tr>, and attributes that are not
    // picked out below are lost.
    if (t.starts_with("<" + x)) {
      std::string out = "<" + x;
      if (x == "table") {
        re2::StringPiece rest = t;
        re2::StringPiece m[7];
        bool border = false;
        // The loop goes through the matches because the first may be zero: border="0" with
        // cellpadding="3" still gets a border.
        while (kBorder.Match(rest, 0, rest.size(), RE2::UNANCHORED, m, 7)) {
          for (int g : {2, 4, 6}) {
            // Groups 2, 4 and 6 hold the digits of the three alternatives, and those that did not
            // match are empty. The digits are compared as text, so a number too long for an
            // integer still works: 007 gives a border and 000 does not.
            if (!m[g].empty() && std::string(m[g]).find_first_not_of('0') != std::string::npos) {
              border = true;
            }
          }
          rest.remove_prefix(m[0].data() + m[0].size() - rest.data());
        }
        if (border) out += R"( border="1")";
      }
      std::string span;
      // Colspan is written first whatever the order in the tag. The match is copied with its
      // digits as they stand, so 02 stays 02, while a value such as x does not match and is
      // dropped.
      if (RE2::PartialMatch(t, kCols, &span)) out += " " + span;
      if (RE2::PartialMatch(t, kRows, &span)) out += " " + span;
      if (t.find("display:none") != std::string::npos) out += R"( style="display:none")";
      return out + ">";
    }
  }
  if (t == "<br>" || t == "<br/>" || t == "<center>" || t == "</center>") return "\n";
  for (const std::string x : {"div", "p", "br", "h1", "h2", "h3", "h4", "h5"}) {
    // The tag must match exactly, so <div class="c"> gives no break, but its </div> does.
    if (t == (t.starts_with("</") ? "</" : "<") + x + ">") return "\n";
  }
  return "";
}

std::string ReferenceClean(std::string_view body) {
  // The line feed after a tag goes first, since later steps turn line feeds into breaks and
  // <span>a</span> followed by one would otherwise split the line.
  std::string s = ReplaceAll(ReplaceAll(std::string(body), ">\n", ">"), "\u2002", "");
  // The whole tag is lower-cased, attribute values included, because the patterns below are
  // written in lower case. Text between tags is left alone.
  s = MapTags(s, [](std::string t) {
    std::string lower;
    for (std::size_t i = 0; i < t.size();) {
      const auto [rune, length] = common::DecodeUtf8(std::string_view(t).substr(i));
      common::AppendUtf8(lower, static_cast<char32_t>(u_tolower(static_cast<UChar32>(rune))));
      // length has to be at least 1 for the loop to move on.
      i += length;
    }
    return lower;
  });
  // The content may not contain >, so a script with a > b in it is not removed here. It loses its
  // tags in the tag step, and its text stays. The two tag names need not agree: a script closed by
  // </style> matches too.
  RE2::GlobalReplace(&s, R"(<(script|style)[^>]*>[^>]+</(script|style)>)", "");
  // Hidden inputs have to go before the value rule below, which would otherwise put their values
  // into the text: a, a hidden v and b would give avb instead of ab.
  RE2::GlobalReplace(&s, R"(<\s*input[^<]*type=("|')hidden("|')[^<]*>)", "");
  RE2::GlobalReplace(&s, R"(<\s*input[^<]*value=("|')([^>"']*)[^<]*>)", R"(\2)");
  common::RenderedTree tree = common::RenderHtmlDocument(s, {64u << 20, std::chrono::seconds(60)});
  // If the tree cannot be written, s keeps its text from before the parse, so its entities are not
  // rewritten and a bare & stays.
  if (tree.fault == common::TreeFault::kNone) s = tree.text;
  // The tag rule runs after the tree, so it also sees the tags the parser added, such as tbody and
  // missing end tags.
  s = MapTags(s, ReferenceTagRule);
  // Trimming comes before the line feeds are turned into tags; afterwards a break at either end
  // would no longer count as white space.
  RE2::GlobalReplace(
      &s, R"(^[\t\n\f\r \x{3000}\x{2003}\x{00A0}]+|[\t\n\f\r \x{3000}\x{2003}\x{00A0}]+$)", "");
  // White space before a line break is folded into it, but blanks after it stay: a, two blanks, a
  // line feed, two blanks and b give a<br/>, two blanks and b. A single line feed does not match
  // and simply stays.
  RE2::GlobalReplace(&s, R"(\s+[\r\n])", "\n");
  return ReplaceAll(s, "\n", "<br/>");
}

TEST(HtmlClean, AgreesWithThePatternsOnRandomBodies) {
  // track and tablex merely start with a kept name, and upper-case names exercise the
  // lower-casing.
  const std::vector<std::string> names = {
      "table",  "TABLE", "td",     "th",   "tr",       "thead", "tbody", "tfoot", "p",
      "div",    "br",    "center", "span", "input",    "INPUT", "h1",    "h5",    "h6",
      "script", "style", "b",      "svg",  "textarea", "pre",   "track", "tablex"};
  const std::vector<std::string> attributes = {"border",  "cellpadding", "cellspacing", "colspan",
                                               "rowspan", "style",       "class",       "value",
                                               "type",    "BORDER",      "data-border"};
  // The value a>b ends its tag early even inside quotes, since the patterns know nothing of
  // quoting.
  const std::vector<std::string> values = {
      "0",      "00",  "1",  "007",   "x", "", "2 ", "display: none", "DISPLAY:NONE",
      "hidden", "a>b", "中", "\u00C4"};
  const std::vector<std::string> quotes = {"\"", "'", ""};
  const std::vector<std::string> texts = {"a",      "Z",     "中",   " ",      "  ",     "\n",
                                          "\r\n",   "\t",    "\f",   "\u3000", "\u00A0", "\u2003",
                                          "\u2002", "&amp;", "&lt;", "&#13;",  "<",      ">",
                                          "<>",     "</>",   "<!--", "-->",    "&nbsp;"};
  // The fixed seed makes a failure repeatable with the same compiler and standard library. The
  // distributions and the order in which the operands of + are evaluated may differ between them.
  std::mt19937 rng(7);
  const auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  const auto chance = [&](int percent) {
    // The draw is 0 to 99, so chance(30) holds for 30 of the 100 values.
    return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
  };
  const common::Cut cut = common::NewCut();
  for (int round = 0; round < 3000; ++round) {
    std::string body;
    // A body has up to 30 pieces, too few to reach the size and nesting bounds, so a refusal below
    // is a failure.
    for (int n = std::uniform_int_distribution<int>(0, 30)(rng); n > 0; --n) {
      if (chance(50)) {
        body += pick(texts);
        continue;
      }
      body += chance(30) ? "</" : "<";
      body += pick(names);
      for (int a = std::uniform_int_distribution<int>(0, 3)(rng); a > 0; --a) {
        const std::string quote = pick(quotes);
        // One attribute in five is glued to what stands before it. As the tag rule removes blanks
        // anyway, both forms have to give the same tag there.
        body += (chance(80) ? " " : "") + pick(attributes) + "=" + quote + pick(values) + quote;
      }
      if (chance(10)) body += "/";
      // One tag in twenty is left open and swallows what follows up to the next >.
      if (chance(95)) body += ">";
    }
    SCOPED_TRACE(body);
    const common::Cleaned got = cut.ClearHtml(body);
    ASSERT_TRUE(got.ok());
    // ASSERT stops at the first difference, and the trace prints the body that caused it.
    ASSERT_EQ(got.text, ReferenceClean(body));
  }
}

}  // namespace
