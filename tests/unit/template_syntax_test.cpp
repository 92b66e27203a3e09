// The action language: data access, control structures, variables, named templates, errors.
#include "template_fixture.hpp"

using common::Value;

namespace {

// What want holds depends on the table: the whole page in the tables that go through Page, a part
// of the message in ParseErrors and ExecutionErrorsGiveNoPage, and the complete message in
// ErrorsWithTheirPlace.
struct Case {
  const char* tpl;
  const char* want;
};

// Several rows depend on the shape of this data. The keys of doc stand in reverse order, so the
// range over it shows that keys are sorted; nil is present while missing is not, and both must
// read alike; one key is not ASCII, to show that field names may be any letters; tree nests to
// three levels for the recursive template.
constexpr const char* kData = R"({
  "T": {
    "name": "Ann", "empty": "", "zero": 0, "n": 3, "f": 2.5, "yes": true, "no": false,
    "list": ["a", "b", "c"], "none": [], "doc": {"k2": "v2", "k1": "v1"}, "nodoc": {},
    "data": {"title": "Home", "rows": [{"id": 1, "tags": ["x"]}, {"id": 2, "tags": []}]},
    "nil": null, "键": "值",
    "tree": {"id": 1, "kids": [{"id": 2, "kids": [{"id": 4}]}, {"id": 3}]}
  }
})";

}  // namespace

TEST_F(TemplateTest, ActionsAndControl) {
  const Value data = Json(kData);
  // Expected text is the page after HTML escaping, hence &#34; for a quote. Some rows worked out:
  // %05.1f of 2.5 is padded with zeros to five places, 002.5, and %-4d of 7 is followed by three
  // blanks. print puts a blank between two operands when neither is text, so 1 2 "a" "b" gives 1
  // 2ab. In the truth row 0, nil, an empty list and an empty document count as false. The tree row
  // prints id 1, then kid 2 with its own kid 4 in inner parentheses, then kid 3.
  const Case cases[] = {
      // data access
      {"{{.T.name}}", "Ann"},
      {"{{.T.data.title}}", "Home"},
      {"{{$.T.name}}", "Ann"},
      {"[{{.T.missing}}][{{.T.missing.deeper}}][{{.T.nil}}]", "[][][]"},
      {"{{.T.键}}", "值"},
      {"{{.T.n}} {{.T.f}} {{.T.yes}}", "3 2.5 true"},
      {"{{.T.list}}", "[a b c]"},
      {"{{(index .T.data.rows 1).id}}", "2"},
      {"{{index .T.doc \"k2\"}}", "v2"},
      // literals and pipelines
      {"{{\"q\\\"\\u00e9\"}}|{{`raw\\n`}}|{{'a'}}|{{0x1f}}|{{-3}}|{{1e3}}|{{print nil}}",
       "q&#34;é|raw\\n|97|31|-3|1000|&lt;nil&gt;"},
      {"{{.T.name | printf \"%s!\"}}", "Ann!"},
      {"{{printf \"%05.1f|%-4d|%x|%q\" .T.f 7 255 \"a\"}}", "002.5|7   |ff|&#34;a&#34;"},
      // widths and precisions past a million end the format, as in Go
      {"{{printf \"a%99999999999d\" 1}}|{{printf \"%.99999999999f\" 1.5}}",
       "a%!(NOVERB)|%!(NOVERB)"},
      {"{{print 1 2 \"a\" \"b\"}}", "1 2ab"},
      // truth
      {"{{if .T.empty}}t{{else}}f{{end}}{{if .T.zero}}t{{else}}f{{end}}"
       "{{if .T.none}}t{{else}}f{{end}}{{if .T.nodoc}}t{{else}}f{{end}}"
       "{{if .T.nil}}t{{else}}f{{end}}{{if .T.list}}t{{else}}f{{end}}"
       "{{if .T.f}}t{{else}}f{{end}}",
       "ffffftt"},
      {"{{if .T.no}}1{{else if .T.zero}}2{{else if .T.yes}}3{{else}}4{{end}}", "3"},
      {"{{with .T.data}}{{.title}}{{end}}{{with .T.empty}}x{{else with .T.name}}{{.}}{{end}}",
       "HomeAnn"},
      {"{{and 1 0 \"x\"}}|{{or 0 \"\" \"z\"}}|{{not .T.yes}}|{{and .T.nil .T.nil.x.y}}",
       "0|z|false|"},
      {"{{if and .T.yes (gt .T.n 2.0)}}big{{end}}", "big"},
      {"{{if eq .T.n 3}}three{{end}}{{if eq .T.name \"x\" \"Ann\"}}!{{end}}", "three!"},
      {"{{lt 1 2}}{{le 2 2}}{{gt \"b\" \"a\"}}{{ge 1 2}}{{ne 1 1.0}}", "truetruetruefalsefalse"},
      {"{{len .T.list}}{{len .T.name}}{{len .T.doc}}", "332"},
      // range
      {"{{range .T.list}}({{.}}){{end}}", "(a)(b)(c)"},
      {"{{range $i, $v := .T.list}}{{$i}}={{$v}};{{end}}", "0=a;1=b;2=c;"},
      {"{{range $k, $v := .T.doc}}{{$k}}:{{$v}} {{end}}", "k1:v1 k2:v2 "},
      {"{{range .T.none}}x{{else}}empty{{end}}{{range .T.nil}}x{{else}}nil{{end}}", "emptynil"},
      {"{{range .T.data.rows}}{{.id}}{{range .tags}}[{{.}}]{{else}}-{{end}}{{end}}", "1[x]2-"},
      {"{{range $i := 3}}{{$i}}{{end}}", "012"},
      // variables
      {"{{$x := .T.name}}{{$x}}{{$x = \"Bo\"}}{{$x}}", "AnnBo"},
      {"{{$n := 0}}{{range .T.list}}{{$n = Add $n 1}}{{end}}{{$n}}", "3"},
      {"{{with $t := .T.data.title}}{{$t}}{{end}}", "Home"},
      {"{{range .T.list}}{{$.T.name}}{{end}}", "AnnAnnAnn"},
      // comments and trimming
      {"a {{/* note */}} b", "a  b"},
      {"a  \n {{- /* note */ -}} \n b", "ab"},
      {"<{{- .T.name -}} >", "<Ann>"},
      {"x {{- 3}}", "x3"},
      {"{{3 -}} y", "3y"},
      // named templates
      {"{{define \"row\"}}[{{.}}]{{end}}{{range .T.list}}{{template \"row\" .}}{{end}}",
       "[a][b][c]"},
      {"{{template \"t\"}}{{define \"t\"}}no dot:{{.}}{{end}}", "no dot:"},
      {"{{block \"b\" .T.name}}({{.}}){{end}}", "(Ann)"},
      {"{{define \"x\"}}1{{end}}{{define \"x\"}}  {{end}}{{template \"x\"}}", "1"},
      {"{{define \"x\"}}1{{end}}{{define \"x\"}}2{{end}}{{template \"x\"}}", "2"},
      {"{{define \"tree\"}}{{.id}}{{range .kids}}({{template \"tree\" .}}){{end}}{{end}}"
       "{{template \"tree\" .T.tree}}",
       "1(2(4))(3)"},
  };
  // Page returns "ERROR: " and the message when a render fails, so a row that breaks shows its
  // reason in the comparison instead of an empty page.
  for (const auto& c : cases) EXPECT_EQ(Page(c.tpl, data), c.want) << c.tpl;
}

TEST_F(TemplateTest, ParseErrors) {
  // Each want is a fragment, so a row fixes the kind of error and not its full wording. The $z row
  // shows that a variable declared inside an if is unknown after its end. The last row is a call
  // to a template that is defined nowhere, which fails although the action itself is well formed.
  const Case cases[] = {
      {"{{.T.name", "unclosed action"},
      {"{{if .T}}x", "unexpected EOF"},
      {"{{end}}", "unexpected {{end}}"},
      {"{{else}}", "unexpected {{else}}"},
      {"{{nosuch 1}}", "function \"nosuch\" not defined"},
      {"{{$y}}", "undefined variable \"$y\""},
      {"{{$y = 1}}", "undefined variable \"$y\""},
      {"{{if 1}}{{$z := 1}}{{end}}{{$z}}", "undefined variable \"$z\""},
      {"{{\"abc}}", "unterminated quoted string"},
      {"{{/* open }}", "unclosed comment"},
      {"{{(1}}", "unclosed left paren"},
      {"{{1)}}", "unexpected right paren"},
      {"{{}}", "missing value for command"},
      {"{{.x | }}", "missing command after |"},
      {"{{.x | 3}}", "non executable command"},
      {"{{range $i, $v, $w := .}}{{end}}", "too many declarations"},
      {"{{if 1}}{{define \"a\"}}{{end}}{{end}}", "define clause must be at the top level"},
      {"{{3x}}", "bad number syntax"},
      {"{{\"s\".a}}", "unexpected . after term"},
      {"{{range .}}{{break}}{{end}}", "not supported"},
      {"{{template \"nosuch\"}}", "no such template \"nosuch\""},
  };
  for (const auto& c : cases) {
    const tpl::Rendered r = Render(c.tpl, Json(kData));
    EXPECT_FALSE(r.ok()) << c.tpl;
    EXPECT_TRUE(r.body.empty()) << c.tpl;
    EXPECT_NE(r.error.find(c.want), std::string::npos) << c.tpl << " -> " << r.error;
  }
  // The error names the template and the line.
  EXPECT_NE(Render("a\nb\n{{nosuch}}").error.find("page.html:3:"), std::string::npos);
}

// The first row has text in front of the failing action. That text must not come out either: a
// failure while executing discards what was already produced, so a caller gets a whole page or an
// error, not half of one.
TEST_F(TemplateTest, ExecutionErrorsGiveNoPage) {
  // index counts from 0, so 5 lies outside a list of three. The template loop calls itself with no
  // condition to stop it, and the depth limit turns that into an error instead of a stack
  // overflow.
  const Case cases[] = {
      {"before{{.T.name.x}}", "can't evaluate field x in type string"},
      {"{{range .T.name}}{{end}}", "range can't iterate over string"},
      {"{{index .T.list 5}}", "index out of range: 5"},
      {"{{lt .T.list 1}}", "incompatible types for comparison"},
      {"{{Add 1}}", "wrong number of args for Add: want 2 got 1"},
      {"{{.T.name 1}}", "can't give argument to non-function"},
      {"{{define \"loop\"}}{{template \"loop\" .}}{{end}}{{template \"loop\" .}}",
       "exceeded maximum template depth"},
  };
  for (const auto& c : cases) {
    const tpl::Rendered r = Render(c.tpl, Json(kData));
    EXPECT_TRUE(r.body.empty()) << c.tpl;
    EXPECT_NE(r.error.find(c.want), std::string::npos) << c.tpl << " -> " << r.error;
  }
}

TEST_F(TemplateTest, VariablesOutliveWhatTheyWereTakenFrom) {
  // Values taken from a variable must not point into storage that a later assignment replaces
  // (the sanitizer build catches any that do).
  ctx_.session = [](std::string_view) { return Json(R"({"rows": [{"id": 1}, {"id": 2}]})"); };
  // The session document is built anew by the callback, and $s is where the template keeps it. In
  // the second row $s is overwritten during the first turn of the loop, yet the second turn must
  // still read id 2. In the last row the document has no variable at all, and $v must stay usable
  // after the loop that set it has ended.
  const Case cases[] = {
      {"{{$s := session \"u\"}}{{$t := $s.rows}}{{$s = 0}}{{range $t}}{{.id}}{{end}}", "12"},
      {"{{$s := session \"u\"}}{{range $s.rows}}{{$s = 0}}{{.id}}{{end}}", "12"},
      {"{{$s := session \"u\"}}{{with $s.rows}}{{$s = 0}}{{len .}}{{end}}", "2"},
      {"{{$s := session \"u\"}}{{$s = $s.rows}}{{len $s}}", "2"},
      {"{{$v := 0}}{{range (session \"u\").rows}}{{$v = .}}{{end}}{{$v.id}}", "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Page(c.tpl), c.want) << c.tpl;
}

// Functions put into ctx_.funcs are called like the built-in ones, with an argument written out,
// with one that arrives through a pipe, or with none.
TEST_F(TemplateTest, RequestFunctionsJoinTheTable) {
  ctx_.funcs["Twice"] = [](std::span<const Value> args) {
    // args[0] is read without a look at the count, so a template that calls Twice has to supply an
    // argument, directly or through a pipe.
    return Value(std::string(args[0].str()) + std::string(args[0].str()));
  };
  ctx_.funcs["Now"] = [](std::span<const Value>) { return Value("fixed"); };
  EXPECT_EQ(Page("{{Twice \"ab\"}} {{\"cd\" | Twice}} {{Now}}"), "abab cdcd fixed");
}

// One table per construct of the action language as the engine's header documents it.
namespace {

// The second row has no tags, so reading them gives nil, and doc lists b before a so that sorted
// output can be told from the written order.
constexpr const char* kDocData = R"({
  "T": {
    "name": "Ann", "empty": "", "nil": null, "list": ["a", "b", "c"], "none": [],
    "rows": [{"id": 1, "tags": ["x", "y"]}, {"id": 2}],
    "doc": {"b": 2, "a": 1, "c": 3}, "nodoc": {}
  }
})";

}  // namespace

TEST_F(TemplateTest, Operands) {
  const Value data = Json(kDocData);
  // Escapes worked out: \x41 is hexadecimal and \101 octal for the same code 65, so both print A,
  // and the character 中 is U+4E2D, which is 20013. 1e3 prints as 1000, but 1e21 keeps its
  // exponent, and its plus sign is escaped to &#43;. A nil printed by an action of its own gives
  // nothing, while print spells it out as text.
  const Case cases[] = {
      {"{{.T.name}}|{{$.T.name}}|{{with .T.rows}}{{$.T.name}}{{end}}", "Ann|Ann|Ann"},
      {"{{$r := index .T.rows 0}}{{$r.tags}}|{{$r.id}}", "[x y]|1"},
      {"{{(index .T.rows 0).id}}|{{(index .T.rows 1).tags}}|{{(index .T.rows 0).tags | len}}",
       "1||2"},
      // quoted text with its escapes; raw text as written, across lines too
      {R"({{"a\tb"}}|{{"\u4e2d\x41\101"}}|{{"\\"}})", "a\tb|中AA|\\"},
      {"{{`a\\nb`}}|{{`x\ny`}}", "a\\nb|x\ny"},
      // characters are their code points
      {R"({{'c'}} {{'\n'}} {{'中'}} {{'\u00e9'}})", "99 10 20013 233"},
      {"{{12}} {{-3}} {{+4}} {{0x1f}} {{0X1F}} {{1_000}}", "12 -3 4 31 31 1000"},
      {"{{2.5}} {{.5}} {{1e3}} {{1.5e-3}} {{1e21}}", "2.5 0.5 1000 0.0015 1e&#43;21"},
      {"{{true}} {{false}} {{print true false nil}}", "true false true false &lt;nil&gt;"},
      // missing keys and members of nil read as nil, which prints as nothing
      {"[{{.T.nokey}}][{{.T.nil.a.b}}][{{.T.nodoc.a}}][{{(index .T.rows 1).tags}}]", "[][][][]"},
      {"{{.T.list}} {{.T.doc}} {{.T.nodoc}}", "[a b c] map[a:1 b:2 c:3] map[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Page(c.tpl, data), c.want) << c.tpl;
}

TEST_F(TemplateTest, ValuesPrintInTheirDefaultTextForm) {
  // Built from typed values so that each entry has exactly the type under test. big is 2^53 + 1,
  // which a double cannot hold, and u is 2^64 - 1, beyond a signed 64-bit integer; a detour
  // through either type would change the digits.
  const Value data(common::Document{
      {"id", Value(*common::ObjectId::FromHex("5f1a2b3c4d5e6f7a8b9c0d1e"))},
      {"big", Value::Int64(9007199254740993)},
      {"u", Value::Uint64(18446744073709551615u)},
      {"nil", Value()},
      {"list", Value(common::List{Value(1), Value("x"), Value()})},
  });
  // The same nil prints as nothing when it is the whole action and as an escaped nil marker when
  // it is an element of a list.
  EXPECT_EQ(Page("{{.id}}|{{.big}}|{{.u}}|[{{.nil}}]|{{.list}}", data),
            "ObjectIdHex(&#34;5f1a2b3c4d5e6f7a8b9c0d1e&#34;)|9007199254740993|"
            "18446744073709551615|[]|[1 x &lt;nil&gt;]");
  // Members of documents only.
  EXPECT_EQ(Page("{{.list.x}}", data),
            "ERROR: template: page.html:1: can't evaluate field x in type list");
  EXPECT_EQ(Page("{{.id.x}}", data),
            "ERROR: template: page.html:1: can't evaluate field x in type ObjectId");
}

TEST_F(TemplateTest, Pipelines) {
  const Value data = Json(kDocData);
  // Second row, step by step: 3 goes into Add 4 3, which is 7, and that into Subtract 10 7, which
  // is 3. The and and or rows follow the same rule: 1 | and 2 is and 2 1, where both are true, so
  // the last one, 1, is the result. 0 | or "" has no true operand and also ends with its last, 0.
  const Case cases[] = {
      // each command's value is the last argument of the next
      {"{{\"a\" | printf \"%s-%s\" \"b\"}}", "b-a"},
      {"{{3 | Add 4 | Subtract 10}}", "3"},
      {"{{.T.list | len}}|{{(print \"a\" \"b\") | len}}", "3|2"},
      {"{{(Add 1 (Add 2 3)) | printf \"%d\"}}", "6"},
      {"{{1 | and 2}}|{{0 | or \"\"}}|{{.T.empty | or \"x\"}}", "1|0|x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Page(c.tpl, data), c.want) << c.tpl;
}

TEST_F(TemplateTest, CommentsAndTrimming) {
  // A trim marker removes blanks, tabs and newlines on its own side only, up to the next visible
  // character or the next action. So a comment with the marker on the left alone keeps the blank
  // on its right, and the other way round. In the row with 1 and 2 both markers reach for the same
  // two blanks. Markers on else and end trim the text of the branch beside them.
  const Case cases[] = {
      {"a{{/* c */}}b", "ab"},
      {"a{{/* two\nlines */}}b", "ab"},
      {"a {{- /* c */ -}} b|a {{- /* c */}} b|a {{/* c */ -}} b", "ab|a b|a b"},
      {"a \t\n{{- 1}}|{{1 -}} \t\n b", "a1|1b"},
      {"{{1 -}}  {{- 2}}|{{1}} {{2}}", "12|1 2"},
      // "-" without a blank after it is a number, not a trim marker
      {"a {{-1}} b", "a -1 b"},
      {"a\n{{- if 1 -}}\n  x\n{{- end -}}\nb", "axb"},
      {"{{range .T.list -}}\n  {{.}}\n{{- end}}", "abc"},
      {"{{- 1 -}}", "1"},
      {"{{if 0}} a {{- else -}} b {{- end}}|{{if 1 -}} a {{- else}} b {{end}}", "b|a"},
      {"{{with .T.name -}} \n {{.}} {{- end -}} \n", "Ann"},
  };
  const Value data = Json(kDocData);
  for (const auto& c : cases) EXPECT_EQ(Page(c.tpl, data), c.want) << c.tpl;
}

TEST_F(TemplateTest, VariableScopes) {
  const Value data = Json(kDocData);
  // := makes a new variable in the innermost block, = looks for the one already there. In the row
  // that gives abc1 the loop has its own $x, so the outer one is still 1 afterwards. A variable
  // may also change its type by assignment, as the row from list to 1 shows. In a range with one
  // variable, that variable and dot are the same element, hence aabbcc. A template called without
  // data has nil as its $.
  const Case cases[] = {
      {"{{$x := 1}}{{$x}}", "1"},  // a declaration prints nothing
      {"{{$x := .T.name | printf \"%s!\"}}{{$x}}", "Ann!"},
      {"{{$x := 1}}{{$x := 2}}{{$x}}", "2"},
      // a declaration in a block ends with it; an assignment changes the outer variable
      {"{{$x := 1}}{{if 1}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
      {"{{$x := 1}}{{if 1}}{{$x = 2}}{{end}}{{$x}}", "2"},
      {"{{$x := 1}}{{range .T.list}}{{$x = .}}{{end}}{{$x}}", "c"},
      {"{{$x := 1}}{{with .T.name}}{{$x := .}}{{end}}{{$x}}", "1"},
      {"{{$x := 1}}{{range $x := .T.list}}{{$x}}{{end}}{{$x}}", "abc1"},
      {"{{with $x := 0}}{{else}}[{{$x}}]{{end}}", "[0]"},
      {"{{$x := .T.list}}{{$x = 1}}{{$x}}", "1"},
      // a variable of a control's pipeline is seen by its else branch too
      {"{{if $x := .T.name}}{{$x}}{{end}}|{{if $x := .T.empty}}{{else}}[{{$x}}]{{end}}", "Ann|[]"},
      {"{{range $v := .T.list}}{{$v}}{{.}}{{end}}", "aabbcc"},
      {"{{range $i, $v := .T.rows}}{{$i}}:{{$v.id}} {{end}}", "0:1 1:2 "},
      // `$` is the data of the running template
      {"{{define \"t\"}}{{$.name}}{{end}}{{template \"t\" .T}}", "Ann"},
      {"{{define \"t\"}}[{{$}}]{{end}}{{template \"t\"}}", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Page(c.tpl, data), c.want) << c.tpl;
}

TEST_F(TemplateTest, ControlStructures) {
  const Value data = Json(kDocData);
  // Ranges that have nothing to visit take the else branch: 0, a negative count, an empty document
  // and a missing key alike. In the last row the second entry has no tags, and its inner range
  // gives nothing instead of an error. index . 1 is the second element, b.
  const Case cases[] = {
      {"{{if .T.name}}y{{end}}|{{if .T.empty}}y{{end}}|{{if 0}}a{{else if 0}}b{{end}}", "y||"},
      {"{{if 1}}{{if 0}}a{{else}}b{{end}}{{end}}", "b"},
      // with: dot is the value; the else branches keep the outer dot
      {"{{with .T.rows}}{{len .}}{{end}}|{{with .T.nil}}x{{else}}{{.T.name}}{{end}}", "2|Ann"},
      {"{{with .T.empty}}x{{else with .T.nil}}y{{else with 0}}z{{else}}none{{end}}", "none"},
      {"{{with .T.empty}}{{else with .T.list}}{{index . 1}}{{end}}", "b"},
      // range: documents give their values in key order, integers 0..n-1
      {"{{range .T.doc}}{{.}}{{end}}|{{range $k, $v := .T.doc}}{{$k}}{{$v}}{{end}}", "123|a1b2c3"},
      {"{{range 3}}{{.}}{{end}}|{{range 0}}x{{else}}none{{end}}|{{range -1}}x{{else}}neg{{end}}",
       "012|none|neg"},
      {"{{range .T.nodoc}}x{{else}}{{.T.name}}{{end}}|{{range .T.nokey}}x{{else}}nil{{end}}",
       "Ann|nil"},
      {"{{range .T.rows}}{{.id}}{{range .tags}}{{.}}{{end}};{{end}}", "1xy;2;"},
  };
  for (const auto& c : cases) EXPECT_EQ(Page(c.tpl, data), c.want) << c.tpl;
}

TEST_F(TemplateTest, NamedTemplatesAndBlocks) {
  const Value data = Json(kDocData);
  // Calls are by name and are settled once the whole page is read, so a template may be used above
  // its definition. For the same reason the order of definitions matters and not the place of the
  // call: a define after the block replaces its default, but in the row with the define first, the
  // block is the later definition and its default wins.
  const Case cases[] = {
      {"{{define `r`}}R{{end}}{{template `r`}}", "R"},
      {"{{template \"t\" .T.name}}{{define \"t\"}}[{{.}}]{{end}}", "[Ann]"},
      {"{{define \"t\"}}{{.}}{{end}}{{range .T.list}}{{template \"t\" .}}{{end}}", "abc"},
      // a block is a definition run in place; a later non-empty definition replaces it
      {"{{block \"b\" .T.name}}default {{.}}{{end}}", "default Ann"},
      {"{{block \"b\" .}}default{{end}}{{define \"b\"}}page{{end}}", "page"},
      {"{{block \"b\" .}}default{{end}}{{define \"b\"}} {{end}}", "default"},
      {"{{define \"b\"}}page{{end}}{{block \"b\" .}}default{{end}}", "default"},
      // a definition sees no variable of the page
      {"{{$x := 1}}{{define \"t\"}}{{$}}{{end}}{{template \"t\" $x}}", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Page(c.tpl, data), c.want) << c.tpl;
}

// Errors name the template and the line where the fault is, and give no page.
TEST_F(TemplateTest, ErrorsWithTheirPlace) {
  const Value data = Json(kDocData);
  const Case cases[] = {
      {"a\n{{nosuch}}", "template: page.html:2: function \"nosuch\" not defined"},
      {"{{print\n1\n2 | nosuch}}", "template: page.html:3: function \"nosuch\" not defined"},
      {"{{/* c */}}\n\n{{$y}}", "template: page.html:3: undefined variable \"$y\""},
      {"{{/* a\nb */}}{{`c\nd`}}\n{{- $y}}", "template: page.html:4: undefined variable \"$y\""},
      {"{{\"\\z\"}}", "template: page.html:1: invalid syntax: \"\\z\""},
      {"{{if 1}}\nx", "template: page.html:2: unexpected EOF"},
      {"{{if 1}}a{{else}}b{{else}}c{{end}}", "template: page.html:1: expected end; found {{else}}"},
      {"{{if}}", "template: page.html:1: missing value for if"},
      {"{{nil}}", "template: page.html:1: nil is not a command"},
      {"{{\"a\nb\"}}", "template: page.html:1: unterminated quoted string"},
      {"{{`a}}", "template: page.html:1: unterminated raw quoted string"},
      {"{{'ab'}}", "template: page.html:1: malformed character constant: 'ab'"},
      {"{{/*c*/ 1}}", "template: page.html:1: comment ends before closing delimiter"},
      {"{{/*c}}", "template: page.html:1: unclosed comment"},
      {"{{range $i, $v := .T.list}}{{end}}{{$i}}",
       "template: page.html:1: undefined variable \"$i\""},
      {"{{$x := 1}}{{define \"t\"}}{{$x}}{{end}}",
       "template: page.html:1: undefined variable \"$x\""},
      {"{{template .T.name}}", "template: page.html:1: unexpected \".T\" in template clause"},
      {"{{define 1}}{{end}}", "template: page.html:1: unexpected \"1\" in define clause"},
      {"{{define \"a\"}}x{{else}}y{{end}}",
       "template: page.html:1: unexpected {{else}} in define clause"},
      {"{{block \"b\"}}x{{end}}", "template: page.html:1: missing value for block clause"},
      {"{{range .T.list}}{{continue}}{{end}}",
       "template: page.html:1: {{continue}} is not supported"},
      // while executing: the line of the action, in the template that runs it
      {"line\n{{.T.name.x}}", "template: page.html:2: can't evaluate field x in type string"},
      {"{{range .T.list}}\n{{index $.T.list 9}}{{end}}",
       "template: page.html:2: error calling index: index out of range: 9"},
      {"{{define \"d\"}}\n{{.x}}{{end}}{{template \"d\" 1}}",
       "template: d:2: can't evaluate field x in type int"},
      {"{{range 2.5}}{{end}}", "template: page.html:1: range can't iterate over float64"},
  };
  for (const auto& c : cases) {
    const tpl::Rendered r = Render(c.tpl, data);
    // The message is compared whole here, with its prefix, template name and line.
    EXPECT_EQ(r.error, c.want) << c.tpl;
    EXPECT_TRUE(r.body.empty()) << c.tpl;
  }
  // Nesting is bounded before it could exhaust the stack.
  std::string deep;
  // None of these is closed, so without a bound the message would be the one for an unexpected end
  // of text. The limit must stop the parser on the way down.
  for (int i = 0; i < 300; ++i) deep += "{{if 1}}";
  EXPECT_NE(Render(deep).error.find("templates nested too deeply"), std::string::npos);
}

TEST_F(TemplateTest, WhatIsNotSupported) {
  // Go's templates predefine these functions; here they are names like any other unknown one and
  // give the same error.
  for (const char* name : {"html", "js", "urlquery", "slice", "call"}) {
    EXPECT_EQ(Render(std::string("{{") + name + " 1}}").error,
              std::string("template: page.html:1: function \"") + name + "\" not defined");
  }
  EXPECT_EQ(Render("{{range 1}}{{break}}{{end}}").error,
            "template: page.html:1: {{break}} is not supported");
}
