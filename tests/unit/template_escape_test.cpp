// Contextual escaping: hostile values in every kind of place, and templates refused as unsafe.
#include "template_fixture.hpp"

using common::Value;

namespace {

// Renders one value in many places of a page and compares the whole output, since the escaping
// depends on the markup around the action. The first test covers plain values. The next shows how
// far the marks set by Html and Js reach, and the third how one named template is escaped
// differently for each caller. The last covers templates whose places cannot be settled: these
// must give an error and no page. Page serves where one text is enough, Render where error and
// body are checked apart.
struct Case {
  const char* tpl;
  // Held as a Value because script rows pass an integer, nil and a document. The row with a NUL
  // byte gives its length, 3, since a bare literal would end at the NUL.
  Value value;
  const char* want;
};

// Closes an open script element and starts another, so it would break out of a script body as well
// as add markup to plain text.
constexpr const char* kScriptTag = "</script><script>alert(1)</script>";

}  // namespace

// A value that does not fit its place is replaced by ZgotmplZ, or #ZgotmplZ in a URL, and the page
// still renders. An unquoted attribute gets it for an empty value too, because nothing would be
// left after the equals sign. Attribute names such as onclick, href and style are refused when
// they come from data, as their values would need escaping of another kind.
TEST_F(TemplateTest, EscapesForEachContext) {
  // A value that starts a URL has its scheme checked and keeps its / ? = and existing %E4 escapes.
  // After "?q=" it is mere data: "a&b=c" becomes a%26b%3dc, and javascript:x is allowed in encoded
  // form. In a script, text becomes a quoted JSON string, while 42 and null get blanks around them
  // so that they cannot join the neighbouring words. An empty regexp is written (?:), as two bare
  // slashes would start a comment.
  const Case cases[] = {
      // HTML text
      {"<p>{{.}}</p>", kScriptTag, "<p>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"<p>{{.}}</p>", "a&b\"c'd+e", "<p>a&amp;b&#34;c&#39;d&#43;e</p>"},
      {"<p>{{.}}</p>", Value(std::string("a\0b", 3)),
       "<p>a\xEF\xBF\xBD"
       "b</p>"},
      {"<title>{{.}}</title>", "</title><script>", "<title>&lt;/title&gt;&lt;script&gt;</title>"},
      {"<textarea>{{.}}</textarea>", "</textarea>x", "<textarea>&lt;/textarea&gt;x</textarea>"},
      // attribute values
      {"<a title=\"{{.}}\">", "\" onmouseover=\"alert(1)",
       "<a title=\"&#34; onmouseover=&#34;alert(1)\">"},
      {"<a title='{{.}}'>", "' onmouseover='alert(1)",
       "<a title='&#39; onmouseover=&#39;alert(1)'>"},
      {"<a title={{.}}>", "x onmouseover=alert(1)", "<a title=x&#32;onmouseover&#61;alert(1)>"},
      {"<a title={{.}}>", "", "<a title=ZgotmplZ>"},
      {"<a title=x{{.}}>", "`y", "<a title=x&#96;y>"},
      // attribute names
      {"<input {{.}}>", "checked", "<input checked>"},
      {"<input {{.}}>", "onclick", "<input ZgotmplZ>"},
      {"<input {{.}}=\"x\">", "href", "<input ZgotmplZ=\"x\">"},
      {"<input {{.}}>", "x=y", "<input ZgotmplZ>"},
      {"<input {{.}}>", "style", "<input ZgotmplZ>"},
      // URLs
      {"<a href=\"{{.}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", " JavaScript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "java\tscript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "vbscript:msgbox(1)", "<a href=\"#ZgotmplZ\">"},
      {"<img src=\"{{.}}\">", "data:text/html;base64,PHNjcmlwdD4=", "<img src=\"#ZgotmplZ\">"},
      {"<form action=\"{{.}}\">", "javascript:x", "<form action=\"#ZgotmplZ\">"},
      {"<a data-url=\"{{.}}\">", "javascript:x", "<a data-url=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "http://h/a b?c=\"d\"&e=<f>",
       "<a href=\"http://h/a%20b?c=%22d%22&amp;e=%3cf%3e\">"},
      {"<a href=\"{{.}}\">", "/x/%E4%B8%AD?y=1#z", "<a href=\"/x/%E4%B8%AD?y=1#z\">"},
      {"<a href=\"/s?q={{.}}\">", "a&b=c d/\"", "<a href=\"/s?q=a%26b%3dc%20d%2f%22\">"},
      {"<a href=\"/s?q={{.}}\">", "javascript:x", "<a href=\"/s?q=javascript%3ax\">"},
      {"<a href=/p/{{.}}>", "x y", "<a href=/p/x%20y>"},
      // script bodies
      {"<script>var x = {{.}};</script>", kScriptTag,
       "<script>var x = \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";"
       "</script>"},
      {"<script>var x = {{.}};</script>", Value::Int64(42), "<script>var x =  42 ;</script>"},
      {"<script>var x = {{.}};</script>", Value(), "<script>var x =  null ;</script>"},
      {"<script>var x = {{.}};</script>", Value(common::Document{{"a", "<b>"}}),
       "<script>var x = {\"a\":\"\\u003cb\\u003e\"};</script>"},
      {"<script>var s = \"{{.}}\";</script>", "\"; alert(1); //</script>",
       "<script>var s = \"\\u0022; alert(1); \\/\\/\\u003c\\/script\\u003e\";</script>"},
      {"<script>var s = '{{.}}';</script>", "'+alert(1)+'\\",
       "<script>var s = '\\u0027\\u002balert(1)\\u002b\\u0027\\\\';</script>"},
      {"<script>var s = '{{.}}';</script>", "a\nb\xE2\x80\xA8",
       "<script>var s = 'a\\nb\\u2028';</script>"},
      {"<script>var r = /{{.}}/;</script>", ".*[x]", "<script>var r = /\\.\\*\\[x\\]/;</script>"},
      {"<script>var r = /{{.}}/;</script>", "", "<script>var r = /(?:)/;</script>"},
      {"<script>// {{.}}\nx()</script>", "\nalert(1)", "<script>// \nx()</script>"},
      {"<script type=\"text/template\"><b>{{.}}</b></script>", "<i>",
       "<script type=\"text/template\"><b>&lt;i&gt;</b></script>"},
      // script in attributes: JSON first, then escaped for the attribute
      {"<button onclick=\"f({{.}})\">", "\"); alert(1); (\"",
       "<button onclick=\"f(&#34;\\&#34;); alert(1); (\\&#34;&#34;)\">"},
      {"<button onclick=\"f('{{.}}')\">", "');alert(1);('",
       "<button onclick=\"f('\\u0027);alert(1);(\\u0027')\">"},
      {"<button onclick=\"f(&quot;{{.}}&quot;)\">", "\"x",
       "<button onclick=\"f(&quot;\\u0022x&quot;)\">"},
      // style
      {"<p style=\"color: {{.}}\">", "red", "<p style=\"color: red\">"},
      {"<p style=\"color: {{.}}\">", "red; background: url(javascript:x)",
       "<p style=\"color: ZgotmplZ\">"},
      {"<p style=\"width: {{.}}\">", "expression(alert(1))", "<p style=\"width: ZgotmplZ\">"},
      {"<p style=\"width: {{.}}\">", "e\\78pression", "<p style=\"width: ZgotmplZ\">"},
      {"<p style=\"width: {{.}}\">", "1px -->", "<p style=\"width: ZgotmplZ\">"},
      {"<style>p { color: {{.}} }</style>", "</style><script>alert(1)</script>",
       "<style>p { color: ZgotmplZ }</style>"},
      {"<style>p { font-family: \"{{.}}\" }</style>", "x\" } body { x",
       "<style>p { font-family: \"x\\22  \\7d  body \\7b  x\" }</style>"},
      {"<style>p { font-family: \"{{.}}\" }</style>", "x:expression(1)",
       "<style>p { font-family: \"#ZgotmplZ\" }</style>"},
      {"<style>p { background: url({{.}}) }</style>", "javascript:x",
       "<style>p { background: url(#ZgotmplZ) }</style>"},
      {"<style>p { background: url('{{.}}') }</style>", "a') x('",
       "<style>p { background: url('a%27%29%20x%28%27') }</style>"},
      // comments of the page are dropped, and what stood in them
      {"a<!-- {{.}} -->b", "secret", "ab"},
      {"<p>x<!--[if IE]>y<![endif]--></p>", "", "<p>x</p>"},
      // srcdoc holds a page: escaped for it and then for the attribute
      {"<iframe srcdoc=\"{{.}}\">", "<script>alert(1)</script>",
       "<iframe srcdoc=\"&amp;lt;script&amp;gt;alert(1)&amp;lt;/script&amp;gt;\">"},
  };
  for (const auto& c : cases) EXPECT_EQ(Page(c.tpl, c.value), c.want) << c.tpl;
}

// The mark of Html counts in HTML text only. In an attribute the tags are removed, in a textarea
// they are escaped, in a script the value becomes a JSON string, and in a link the scheme is still
// checked. Js text goes into a script as it is, yet "</script>" inside a string literal is still
// escaped. Replace returns ordinary text, so the mark is lost and the tags are escaped.
TEST_F(TemplateTest, TrustedValuesOnlyWhereTheyBelong) {
  // The literal needs its own delimiter: the data contains a parenthesis followed by a quote, in
  // "alert(1)", which would end a plain raw string.
  const Value data =
      Json(R"json({"h": "<b>bold</b> & co", "j": "alert(1)", "u": "javascript:x"})json");
  const struct {
    const char* tpl;
    const char* want;
  } cases[] = {
      {"<p>{{Html .h}}</p>", "<p><b>bold</b> & co</p>"},
      {"<p>{{.h | Html}}</p>", "<p><b>bold</b> & co</p>"},
      {"<p title=\"{{Html .h}}\">", "<p title=\"bold & co\">"},
      {"<textarea>{{Html .h}}</textarea>", "<textarea>&lt;b&gt;bold&lt;/b&gt; & co</textarea>"},
      {"<script>{{Js .j}}</script>", "<script>alert(1)</script>"},
      {"<script>var s = \"{{Js .j}}\"</script>", "<script>var s = \"alert(1)\"</script>"},
      {"<script>var s = \"{{Js \"</script>\"}}\"</script>",
       "<script>var s = \"\\u003c\\/script\\u003e\"</script>"},
      {"<p>{{Js .j}}</p>", "<p>alert(1)</p>"},
      {"<script>var h = {{Html .h}};</script>",
       "<script>var h = \"\\u003cb\\u003ebold\\u003c/b\\u003e \\u0026 co\";</script>"},
      {"<a href=\"{{Html .u}}\">", "<a href=\"#ZgotmplZ\">"},
      {"<p>{{Replace (Html .h) \"b\" \"i\" -1}}</p>", "<p>&lt;i&gt;iold&lt;/i&gt; &amp; co</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Page(c.tpl, data), c.want) << c.tpl;
}

// The template "v" gets the same value twice, but in the paragraph only its angle brackets are
// escaped, while in the link the javascript scheme is refused. Its body therefore cannot be
// escaped once for all callers. The layout calls "title" and "content" before they are defined, so
// names must be looked up after the whole text is read.
TEST_F(TemplateTest, NamedTemplateEscapedForEachPlaceItIsCalled) {
  EXPECT_EQ(Page("{{define \"v\"}}{{.}}{{end}}<p>{{template \"v\" .}}</p>"
                 "<a href=\"{{template \"v\" .}}\">",
                 Value("javascript:<x>")),
            "<p>javascript:&lt;x&gt;</p><a href=\"#ZgotmplZ\">");
  // A layout pulling in the page's blocks.
  EXPECT_EQ(Page("{{define \"layout\"}}<title>{{template \"title\" .}}</title>"
                 "<body>{{template \"content\" .}}</body>{{end}}"
                 "{{define \"title\"}}{{.}}{{end}}"
                 "{{define \"content\"}}<b>{{.}}</b>{{end}}"
                 "{{template \"layout\" .}}",
                 Value("<i>")),
            "<title>&lt;i&gt;</title><body><b>&lt;i&gt;</b></body>");
}

// The refusal comes from the template's text, not from the branch that "x" would take. A value
// after {{if .}}/x?{{end}} may stand in the path or in the query, which are escaped differently.
// Likewise /foo/ is a division after x but a regexp after an opening parenthesis. An attribute
// name pieced together, such as hr plus a value, cannot be judged from its first half.
TEST_F(TemplateTest, UnsafeOrAmbiguousTemplatesAreRefused) {
  const struct {
    const char* tpl;
    const char* want;
  } cases[] = {
      {"{{if .}}<a href=\"{{end}}x\">", "{{if}} branches end in different contexts"},
      {"{{if .}}<script>{{end}}", "{{if}} branches end in different contexts"},
      {"<a href=\"{{if .}}/x?{{end}}{{.}}\">", "ambiguous context within a URL"},
      {"<script>{{if .}}x{{else}}({{end}}/foo/</script>", "'/' could start a division or regexp"},
      {"{{range .}}<a href=\"{{.}}{{end}}", "on range loop re-entry"},
      {"<script>var s = `{{.}}`</script>", "JS template literal"},
      {"<a href=\"{{.}}", "ends in a non-text context"},
      {"<script>var x = 1;", "ends in a non-text context"},
      {"<a title={{.}}\"x\">", "in unquoted attr"},
      {"<a ti\"tle=x>", "in attribute name"},
      {"<a hr{{.}}=\"javascript:x\">", "may not continue an attribute name"},
      {"<input {{.}}{{.}}>", "may not continue an attribute name"},
      {"<script>var r = /[{{.}}/;</script>", "unfinished JS regexp charset"},
      {"<a href=\"{{range .}}{{.}}?{{end}}\">", "ambiguous context within a URL"},
  };
  for (const auto& c : cases) {
    // Render is used because Page would drop the body when there is an error.
    const tpl::Rendered r = Render(c.tpl, Value("x"));
    EXPECT_FALSE(r.ok()) << c.tpl << " -> " << r.body;
    EXPECT_TRUE(r.body.empty()) << c.tpl;
    // The table holds a fragment of the message, so the rest of its wording may change.
    EXPECT_NE(r.error.find(c.want), std::string::npos) << c.tpl << " -> " << r.error;
  }
  // Branches that end alike, and a loop that settles, are fine.
  EXPECT_EQ(Page("<p title={{if .}}{{.}}{{end}}>", Value("a b")), "<p title=a&#32;b>");
  // Each turn starts and ends in the path of the URL, so the loop settles. The '?' here comes from
  // the data and does not change the place, unlike the one written in the template's own text in
  // the last refused row.
  EXPECT_EQ(Page("<a href=\"{{range .}}/{{.}}{{end}}\">", Json(R"(["a", "b?"])")),
            "<a href=\"/a/b?\">");
}
