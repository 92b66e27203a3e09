// The page functions of the template table.
#include <cstdlib>
#include <ctime>
#include <regex>

#include "common/article.hpp"
#include "common/dates.hpp"
#include "template_fixture.hpp"

using common::Value;

namespace {

// Calls the page functions from small templates and compares what they print. SetUp fixes the time
// zone, adds a Kind function that shows the type of a result, and fills data_ with one value of
// many kinds. What belongs to a request or to the configuration, such as cookies, the session, the
// URL parts and the key, is read from ctx_, so a test sets it there before it renders.
struct Case {
  const char* tpl;
  const char* want;
};

class TemplateFuncs : public TemplateTest {
 protected:
  void SetUp() override {
    TemplateTest::SetUp();
    // The zone decides the expected local times: 1700000000 is 22:13:20 on 14 November in UTC and
    // 06:13:20 on the 15th here. tzset makes the C library take up the new setting.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    // Shows the kind of a value, which the page functions must get right.
    ctx_.funcs["Kind"] = [](std::span<const Value> a) {
      return Value(std::string(common::KindName(a[0].kind())));
    };
    // The first entries are one moment in different forms, so a date test shows which kinds a
    // function accepts.
    data_ = Value(common::Document{
        {"time", Value(common::Time{1700000000, 0, 0})},
        {"timeref", Value::TimeRef(common::Time{1700000000, 0, 0})},  // its own zone: UTC
        {"secs", Value::Int64(1700000000)},
        {"millis", Value::Int64(1700000000123)},
        {"fsecs", Value(1700000000.9)},
        {"int", Value::Int(1700000000)},
        {"u", Value::Uint64(5)},
        {"i32", Value::Int32(7)},
        {"nilref", Value(common::DocPtr())},
        {"empty", Value(common::List{})},
        {"emptydoc", Value(common::Document{})},
        {"text", Value("1700000000")},
    });
  }

  template <std::size_t N>
  void CheckAll(const Case (&cases)[N]) {
    for (const auto& c : cases) EXPECT_EQ(Page(c.tpl, data_), c.want) << c.tpl;
  }

  // gtest builds a new fixture for each test, so changes to this and to ctx_ do not reach the next
  // one.
  Value data_;
};

}  // namespace

TEST_F(TemplateFuncs, Dates) {
  // FormatDate moves a time reference to the local zone, while LongToDate prints it in its own,
  // hence 22:13:20. The second argument of LongToDate adds the time of day when it is 1 and leaves
  // the date alone when it is 0.
  const Case cases[] = {
      {"{{FormatDate .time \"YYYY-MM-DD hh:mm:ss\"}}", "2023-11-15 06:13:20"},
      {"{{FormatDate .time \"2006/01/02 15:04:05\"}}", "2023/11/15 06:13:20"},
      {"{{FormatDate .timeref \"YYYY-MM-DD hh:mm\"}}", "2023-11-15 06:13"},
      {"{{FormatDate .secs \"YYYY\"}}|{{FormatDate .millis \"ss\"}}|{{FormatDate .nothing "
       "\"YYYY\"}}",
       "2023|20|"},
      {"{{LongToDate .secs 1}}|{{LongToDate .secs 0}}", "2023-11-15 06:13:20|2023-11-15"},
      {"{{LongToDate .millis 1}}|{{LongToDate .fsecs 1}}",
       "2023-11-15 06:13:20|2023-11-15 06:13:20"},
      {"{{LongToDate .timeref 1}}", "2023-11-14 22:13:20"},
      // The machine integer, text and the store's own date-times are not taken.
      {"[{{LongToDate .int 1}}][{{LongToDate .text 1}}][{{LongToDate .time 1}}]", "[][][]"},
      {"{{Kind Now}}", "time"},
  };
  CheckAll(cases);
  // The date is taken before and after the render, because midnight may pass between the two.
  const std::string before = common::FormatDate(common::Time::Now(), common::kDateLayout);
  const std::string got = Page("{{FormatDate Now \"YYYY-MM-DD\"}}");
  const std::string after = common::FormatDate(common::Time::Now(), common::kDateLayout);
  EXPECT_TRUE(got == before || got == after) << got;
}

TEST_F(TemplateFuncs, ComparisonsAndArithmetic) {
  // Eq matches a number with the text of its digits, which the builtin eq does not. Two integers
  // add up to an int64, which LongToDate accepts, and one float makes the result a float. The
  // unsigned .u holds 5 but counts as 0, so adding 1 gives 1.
  const Case cases[] = {
      {"{{Eq nil nil}} {{Eq nil \"\"}} {{Eq \"\" nil}} {{Eq .secs \"1700000000\"}}",
       "true false false true"},
      {"{{Eq 1 1.0}} {{Eq \"a\" \"b\"}} {{Eq .empty .emptydoc}}", "true false false"},
      {"{{IsNil nil}} {{IsNil .missing}} {{IsNil .nilref}}", "true true true"},
      {"{{IsNil \"\"}} {{IsNil 0}} {{IsNil .empty}} {{IsNil .emptydoc}}",
       "false false false false"},
      {"{{Add 1 2}} {{Kind (Add 1 2)}}", "3 int64"},
      {"{{Add 1 2.5}} {{Kind (Add 1 2.5)}}", "3.5 float64"},
      {"{{Subtract 2.5 1}} {{Subtract 1 3}} {{Subtract .secs .i32}}", "1.5 -2 1699999993"},
      // Whatever is not a signed integer or a float counts as 0.
      {"{{Add \"x\" 2}} {{Kind (Add \"x\" 2)}} {{Add .u 1}} {{Add nil 1.5}}", "2 int64 1 1.5"},
      {"{{LongToDate (Add .secs 60) 1}}", "2023-11-15 06:14:20"},
  };
  CheckAll(cases);
}

TEST_F(TemplateFuncs, TextFunctions) {
  // For Replace, -1 means no limit and 0 changes nothing. An empty search text matches before each
  // character and at the end, by whole characters and not bytes. In a Regexp replacement the
  // braces of ${1}x keep the x out of the group's name, $$ is a dollar sign, and an unknown group
  // such as $9 gives nothing.
  const Case cases[] = {
      {"{{Replace \"aaa\" \"a\" \"b\" 2}}|{{Replace \"aaa\" \"a\" \"b\" -1}}|"
       "{{Replace \"aaa\" \"a\" \"b\" 0}}",
       "bba|bbb|aaa"},
      {"{{Replace \"ab\" \"\" \"-\" -1}}|{{Replace \"中文\" \"\" \"-\" 2}}|{{Replace 1234 \"2\" "
       "\"x\" 1}}",
       "-a-b-|-中-文|1x34"},
      {"[{{Replace nil \"a\" \"b\" -1}}]", "[]"},
      {"{{Regexp \"a1b22\" \"[0-9]+\" \"#\"}}", "a#b#"},
      {"{{Regexp \"2023-11-15\" `(\\d+)-(\\d+)-(\\d+)` \"$3/$2/${1}x\"}}", "15/11/2023x"},
      {"{{Regexp \"ab\" `(?P<first>a)` \"[$first$$]\"}}", "[a$]b"},
      {"{{Regexp \"abc\" \"x*\" \"-\"}}", "-a-b-c-"},
      {"{{Regexp \"aXbX\" \"X\" \"$9\"}}", "ab"},
      {"{{Regexp \"<p>a</p>\" \"<[^>]+>\" \"\"}}", "a"},
  };
  CheckAll(cases);
  EXPECT_NE(Render("{{Regexp \"a\" \"(\" \"\"}}").error.find("Regexp: bad pattern"),
            std::string::npos);
}

TEST_F(TemplateFuncs, Scrambling) {
  ctx_.con_key = "k3yTemplates";
  // The expected texts come from the same class and key, so no scrambled text is written out here.
  const common::SimpleEncrypt se("k3yTemplates");
  const std::string hello = se.EncodeString("hello");
  EXPECT_EQ(Page("{{ConEncode \"hello\"}}"), hello);
  EXPECT_EQ(Page("{{ConEncode 12}}"), se.EncodeString("12"));
  EXPECT_EQ(Page("{{ConDecode (ConEncode \"中文 <x>\")}}"), "中文 &lt;x&gt;");
  EXPECT_EQ(Page("[{{ConEncode nil}}][{{ConDecode nil}}]"), "[][]");
  // Without a key the render must fail and name the setting, not print the text unscrambled.
  ctx_.con_key = {};
  EXPECT_NE(Render("{{ConEncode \"x\"}}").error.find("tpl_con_key"), std::string::npos);
}

TEST_F(TemplateFuncs, Urls) {
  // The static path is resolved before it is printed, and extra ".." steps stop at the root:
  // "../../etc" gives /etc.
  const Case cases[] = {
      {"{{UrlFor \"front/index\"}} {{UrlFor \"/front/index\"}} {{UrlFor \"main:root:/x\"}}",
       "/front/index /front/index /x"},
      {"{{StaticUrl \"css/a.css\"}} {{StaticUrl \"/a/../b//c/./d\"}} {{StaticUrl \"../../etc\"}}",
       "/css/a.css /b/c/d /etc"},
      {"{{StaticUrl \"\"}}", "/"},
  };
  CheckAll(cases);
  // Doubled slashes where the parts meet are merged, so "p/" and "/app" give p/app.
  ctx_.url = {"http://h/", "p/", ".do", "/app"};
  EXPECT_EQ(Page("{{UrlFor \"root:x\"}}"), "http://h/p/app/x.do");
}

TEST_F(TemplateFuncs, RequestValues) {
  std::vector<std::pair<std::string, std::string>> set;
  ctx_.session = [](std::string_view key) {
    return key == "user" ? Json(R"({"name": "ann", "role": "admin"})") : Value();
  };
  ctx_.cookie = [](std::string_view name) -> std::optional<std::string> {
    if (name == "theme") return "dark";
    return std::nullopt;
  };
  // The name and value arrive as views and are copied, since they are compared after the render is
  // over.
  ctx_.set_cookie = [&set](std::string_view n, std::string_view v) {
    set.emplace_back(std::string(n), std::string(v));
  };
  // XsrfValue is left out of this table: it would store a cookie and upset the count of one below.
  const Case cases[] = {
      {"{{(session \"user\").name}} [{{session \"none\"}}]", "ann []"},
      {"{{cookie \"theme\"}} [{{cookie \"none\"}}]", "dark []"},
      {"{{XsrfName}} [{{XsrfFormHtml}}]", "_xsrf []"},
  };
  CheckAll(cases);

  // No "_xsrf" cookie: one new token, the same for every use in the page, also set as cookie.
  const std::string page = Page("{{XsrfValue}} {{XsrfValue}}");
  const std::string token = page.substr(0, page.find(' '));
  // The shape is that of a random UUID: a 4 opens the third group, and 8, 9, a or b the fourth.
  EXPECT_TRUE(std::regex_match(
      token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << token;
  EXPECT_EQ(page, token + " " + token);
  // ASSERT stops the test here, because the next line reads the first element.
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0], std::make_pair(std::string("_xsrf"), token));

  // A cookie that is already there is used again, so the count of stored cookies stays at 1.
  ctx_.cookie = [](std::string_view) -> std::optional<std::string> { return "tok"; };
  EXPECT_EQ(Page("{{XsrfValue}}"), "tok");
  EXPECT_EQ(set.size(), 1u);

  // Without the request's callbacks the functions still answer.
  ctx_ = {};
  EXPECT_EQ(Page("[{{session \"user\"}}][{{cookie \"theme\"}}]"), "[][]");
}

TEST_F(TemplateFuncs, EachFunctionTakesItsNumberOfArguments) {
  const struct {
    const char* call;
    int want;
    int got;
  } cases[] = {
      {"Now 1", 0, 1},          {"FormatDate 1", 2, 1},   {"LongToDate 1 1 1", 2, 3},
      {"Eq 1", 2, 1},           {"IsNil", 1, 0},          {"Add 1", 2, 1},
      {"Subtract 1 2 3", 2, 3}, {"Replace 1 2 3", 4, 3},  {"Regexp 1 2", 3, 2},
      {"Html", 1, 0},           {"Js 1 2", 1, 2},         {"ConEncode", 1, 0},
      {"ConDecode 1 2", 1, 2},  {"UrlFor", 1, 0},         {"StaticUrl 1 2", 1, 2},
      {"XsrfName 1", 0, 1},     {"XsrfFormHtml 1", 0, 1}, {"XsrfValue 1", 0, 1},
      {"oinclude", 1, 0},       {"session", 1, 0},        {"cookie 1 2", 1, 2},
  };
  // The count is checked before anything else: FormatDate gets a plain 1, and ConEncode runs with
  // no key set, yet both must report the number of arguments.
  for (const auto& c : cases) {
    const std::string call = c.call;
    // For a call without arguments find returns npos, and substr then takes the whole text as the
    // name.
    const std::string name = call.substr(0, call.find(' '));
    EXPECT_EQ(Render("{{" + call + "}}").error, "template: page.html:1: wrong number of args for " +
                                                    name + ": want " + std::to_string(c.want) +
                                                    " got " + std::to_string(c.got))
        << call;
  }
}

TEST_F(TemplateFuncs, ArgumentsAreReadLeniently) {
  // A nil count reads as 0, so "a-b" stays unchanged, while a nil replacement removes the dash.
  // Text nil becomes "", which the pattern ^$ matches, giving e. A nil date prints nothing and not
  // the start of 1970.
  const Case cases[] = {
      // nil reads as "" or 0; other kinds as their default text form
      {"{{Replace \"a-b\" \"-\" 5 -1}}|{{Replace \"a-b\" \"-\" nil -1}}|{{Replace \"a-b\" \"-\" 5 "
       "nil}}",
       "a5b|ab|a-b"},
      {"{{Replace true \"t\" \"T\" 1}}|{{Regexp 1203 0 \"\"}}|{{Regexp nil \"^$\" \"e\"}}",
       "True|123|e"},
      {"{{UrlFor nil}}|{{StaticUrl 5}}|{{FormatDate .time nil}}", "/|/5|"},
      {"{{Add nil 1}}|{{Subtract 1 nil}}|{{LongToDate nil 1}}", "1|1|"},
  };
  CheckAll(cases);
}

TEST_F(TemplateFuncs, DateNumbersAndLayouts) {
  // 100000000000 is read as milliseconds, 09:46:40 UTC and so 17:46:40 here; as seconds it would
  // lie beyond the year 5000. In "YYYY/01" the token YYYY settles the style, so 01 stays as
  // written although the month is November.
  const Case cases[] = {
      // seconds up to 11 digits, milliseconds from 12 on
      {"{{FormatDate 99999999999 \"YYYY\"}}", "5138"},
      {"{{FormatDate 100000000000 \"YYYY-MM-DD hh:mm:ss\"}}", "1973-03-03 17:46:40"},
      {"{{FormatDate 1700000000.9 \"hh:mm:ss\"}}", "06:13:20"},
      // Go's reference layout only when none of the tokens is there
      {"{{FormatDate .time \"02.01.2006 15h04\"}}", "15.11.2023 06h13"},
      {"{{FormatDate .time \"YYYY/01\"}}", "2023/01"},
  };
  CheckAll(cases);
}
