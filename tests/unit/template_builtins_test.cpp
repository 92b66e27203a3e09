// The builtins of the action language as the engine's header documents them: and, or, not, len,
// index, the comparisons and the print family.
#include "template_fixture.hpp"

using common::Value;

namespace {

// Runs tables of one-line templates and compares the whole result with the expected text. Page
// turns a failed render into "ERROR: " and its message, so good calls and refused ones share a
// table. Most tests go through CheckAll, which renders with the JSON in kData; the last one builds
// its own data, because JSON gives no integer, unsigned or time values. Results pass through HTML
// escaping before they are compared.
struct Case {
  const char* tpl;
  const char* want;  // the page, or "ERROR: " and the error
};

constexpr const char* kData = R"({
  "T": {"name": "Ann", "n": 3, "f": 2.5, "list": ["a", "b", "c"], "nil": null,
        "rows": [{"id": 1, "tags": ["x", "y"]}], "doc": {"k": "v"}}
})";

class TemplateBuiltins : public TemplateTest {
 protected:
  // Taking the array by reference keeps its length N, so the loop below covers the whole table
  // without a separate count.
  template <std::size_t N>
  void CheckAll(const Case (&cases)[N]) {
    const Value data = Json(kData);
    // EXPECT lets the remaining rows run after a failure, and the template is printed to tell
    // which row it was.
    for (const auto& c : cases) EXPECT_EQ(Page(c.tpl, data), c.want) << c.tpl;
  }
};

}  // namespace

TEST_F(TemplateBuiltins, AndOrNot) {
  // The list has three items, so index 9 fails if it is evaluated. The second row therefore passes
  // only when and stops at 0 and or stops at 1; the third row shows the same call failing once it
  // is reached.
  const Case cases[] = {
      // the first false (and) or true (or) argument, else the last; later ones are not evaluated
      {"{{and 1 2 3}}|{{and 1 0 3}}|{{or 0 \"\" 5}}|[{{or 0 \"\" nil}}]", "3|0|5|[]"},
      {"{{and 0 (index .T.list 9)}}|{{or 1 (index .T.list 9)}}", "0|1"},
      {"{{and 1 (index .T.list 9)}}",
       "ERROR: template: page.html:1: error calling index: index out of range: 9"},
      {"{{and}}",
       "ERROR: template: page.html:1: wrong number of args for and: want at least 1 got 0"},
      {"{{not 0}}|{{not .T.list}}|{{not .T.nil}}", "true|false|true"},
      {"{{not}}", "ERROR: template: page.html:1: wrong number of args for not: want 1 got 0"},
      {"{{not 1 2}}", "ERROR: template: page.html:1: wrong number of args for not: want 1 got 2"},
  };
  CheckAll(cases);
}

TEST_F(TemplateBuiltins, LenAndIndex) {
  // len counts bytes, so one Chinese character gives 3. index follows its keys from left to right:
  // row 0, then "tags", then item 1 gives y. With no key it returns the list itself, and a whole
  // float such as 1.0 serves as a position.
  const Case cases[] = {
      {"{{len .T.list}}|{{len \"中\"}}|{{len .T.doc}}|{{len .T.nil}}", "3|3|1|0"},
      {"{{len 3}}", "ERROR: template: page.html:1: len of type int"},
      {"{{index .T.rows 0 \"tags\" 1}}|{{index .T.list 1.0}}|{{index .T.list}}", "y|b|[a b c]"},
      // a missing key, or anything of nil, is nil
      {"[{{index .T.doc \"zz\"}}][{{index .T.nil 1}}][{{index .T.doc \"zz\" 1}}]", "[][][]"},
      {"{{index .T.list -1}}",
       "ERROR: template: page.html:1: error calling index: index out of range: -1"},
      {"{{index .T.list 3}}",
       "ERROR: template: page.html:1: error calling index: index out of range: 3"},
      {"{{index .T.list \"a\"}}",
       "ERROR: template: page.html:1: cannot index list with type string"},
      {"{{index .T.name 0}}", "ERROR: template: page.html:1: can't index item of type string"},
  };
  CheckAll(cases);
}

TEST_F(TemplateBuiltins, Comparisons) {
  // eq with more than two arguments is true if the first equals one of the others. Unlike kinds
  // are merely unequal for eq and ne, but an error for the ordering calls, as are nil and
  // booleans. Text is ordered by character code, so "B" comes before "a".
  const Case cases[] = {
      // numbers compare by value whatever their kind (the data's numbers are floats)
      {"{{eq 1 1.0}} {{eq .T.n 3}} {{eq 0x10 16}} {{eq 1 \"1\"}}", "true true true false"},
      {"{{eq \"a\" \"b\" \"a\"}} {{eq \"a\" \"b\" \"c\"}}", "true false"},
      {"{{eq nil nil}} {{eq .T.nil nil}} {{eq nil 0}} {{eq true true}} {{eq true 1}}",
       "true true false true false"},
      {"{{ne 1 2}} {{ne \"a\" \"a\"}} {{ne 1 1.0}} {{ne nil 0}}", "true false false true"},
      {"{{lt 2 2.5}} {{le 3 .T.n}} {{gt -1 -2}} {{ge .T.f 3}}", "true true true false"},
      {"{{lt \"a\" \"b\"}} {{le \"b\" \"b\"}} {{gt \"B\" \"a\"}} {{ge \"ab\" \"a\"}}",
       "true true false true"},
      {"{{eq 1}}",
       "ERROR: template: page.html:1: wrong number of args for eq: want at least 2 got 1"},
      {"{{ne 1 1 1}}", "ERROR: template: page.html:1: wrong number of args for ne: want 2 got 3"},
      {"{{gt 1 \"a\"}}", "ERROR: template: page.html:1: incompatible types for comparison"},
      {"{{lt nil 1}}", "ERROR: template: page.html:1: incompatible types for comparison"},
      {"{{le true false}}", "ERROR: template: page.html:1: incompatible types for comparison"},
  };
  CheckAll(cases);
}

TEST_F(TemplateBuiltins, PrintFamily) {
  // Quotes and plus signs appear as &#34; and &#43; because the page escapes what printf returns.
  // In the first row the only blank print adds is between 1 and 2. %.0f turns 2.5 into 2, since a
  // half goes to the even neighbour, and a missing operand leaves a marker in the text, not an
  // error.
  const Case cases[] = {
      // a blank between operands when neither is text
      {"{{print \"a\" 1 2 \"b\"}}|{{print}}|{{print .T.list .T.n}}", "a1 2b||[a b c] 3"},
      {"{{println \"a\" 1}}|{{println}}", "a 1\n|\n"},
      {"{{printf \"%v|%s|%d\" .T.list .T.n .T.n}}", "[a b c]|3|3"},
      {"{{printf \"%f|%.2f|%.0f|%5.1f\" .T.f .T.f .T.f .T.f}}", "2.500000|2.50|2|  2.5"},
      {"{{printf \"%q\" \"a\\\"b\"}}", "&#34;a\\&#34;b&#34;"},
      {"{{printf \"%x|%X|%x\" 255 255 \"hi\"}}", "ff|FF|6869"},
      {"{{printf \"%t|%t\" true false}}", "true|false"},
      {"{{printf \"100%%\"}}", "100%"},
      {"{{printf \"%5d|%-5d|%05d|%+d|%.2s\" 42 42 42 5 \"abc\"}}", "   42|42   |00042|&#43;5|ab"},
      {"{{printf \"%d %d\" 1}}|{{printf \"%\"}}", "1 %!d(MISSING)|%!(NOVERB)"},
      {"{{printf}}",
       "ERROR: template: page.html:1: wrong number of args for printf: want at least 1 got 0"},
  };
  CheckAll(cases);
}

// Values of every kind the store gives, not only the data's JSON numbers.
TEST_F(TemplateBuiltins, TruthAndComparisonsAcrossKinds) {
  // umax does not fit a signed 64-bit integer; its bits are those of -1. Comparing it with neg
  // thus shows whether signed and unsigned values are compared by value and not by a plain cast.
  const Value data(common::Document{
      {"i32zero", Value::Int32(0)},
      {"uzero", Value::Uint64(0)},
      {"fzero", Value(0.0)},
      {"neg", Value::Int64(-1)},
      {"umax", Value::Uint64(18446744073709551615u)},
      {"five", Value::Uint64(5)},
      {"i5", Value::Int32(5)},
      {"f5", Value(5.0)},
      {"id", Value(*common::ObjectId::FromHex("5f1a2b3c4d5e6f7a8b9c0d1e"))},
      {"time", Value(common::Time{1700000000, 0, 0})},
      {"nilref", Value(common::DocPtr())},
      {"emptylist", Value(common::List{})},
  });
  const Case cases[] = {
      // false, 0, "", nil, empty lists and documents are false; everything else is true
      {"{{if .i32zero}}t{{else}}f{{end}}{{if .uzero}}t{{else}}f{{end}}"
       "{{if .fzero}}t{{else}}f{{end}}{{if .nilref}}t{{else}}f{{end}}"
       "{{if .emptylist}}t{{else}}f{{end}}",
       "fffff"},
      {"{{if .neg}}t{{end}}{{if .id}}t{{end}}{{if .time}}t{{end}}{{if .umax}}t{{end}}", "tttt"},
      {"{{lt .neg .umax}} {{gt .umax .neg}} {{eq .five .i5 }} {{eq .f5 .five}} {{le .i5 .f5}}",
       "true true true true true"},
      {"{{ne .five .neg}} {{ge .neg .uzero}} {{eq .uzero .fzero .i32zero}}", "true false true"},
  };
  // CheckAll would render with kData, so this table has its own loop.
  for (const auto& c : cases) EXPECT_EQ(Page(c.tpl, data), c.want) << c.tpl;
}
