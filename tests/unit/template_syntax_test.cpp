// The action language: data access, control structures, variables, named templates, errors.
#include "template_fixture.hpp"

using common::Value;

namespace {

struct Case {
  const char* tpl;
  const char* want;
};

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
  for (const auto& c : cases) EXPECT_EQ(Page(c.tpl, data), c.want) << c.tpl;
}

TEST_F(TemplateTest, ParseErrors) {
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

TEST_F(TemplateTest, ExecutionErrorsGiveNoPage) {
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
  const Case cases[] = {
      {"{{$s := session \"u\"}}{{$t := $s.rows}}{{$s = 0}}{{range $t}}{{.id}}{{end}}", "12"},
      {"{{$s := session \"u\"}}{{range $s.rows}}{{$s = 0}}{{.id}}{{end}}", "12"},
      {"{{$s := session \"u\"}}{{with $s.rows}}{{$s = 0}}{{len .}}{{end}}", "2"},
      {"{{$s := session \"u\"}}{{$s = $s.rows}}{{len $s}}", "2"},
      {"{{$v := 0}}{{range (session \"u\").rows}}{{$v = .}}{{end}}{{$v.id}}", "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Page(c.tpl), c.want) << c.tpl;
}

TEST_F(TemplateTest, RequestFunctionsJoinTheTable) {
  ctx_.funcs["Twice"] = [](std::span<const Value> args) {
    return Value(std::string(args[0].str()) + std::string(args[0].str()));
  };
  ctx_.funcs["Now"] = [](std::span<const Value>) { return Value("fixed"); };
  EXPECT_EQ(Page("{{Twice \"ab\"}} {{\"cd\" | Twice}} {{Now}}"), "abab cdcd fixed");
}
