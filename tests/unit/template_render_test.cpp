// Template files: reading, include directives, oinclude, and the page writer's compression.
#include <zlib.h>

#include "template_fixture.hpp"
#include "web/page_writer.hpp"

using common::Value;

namespace {

// window_bits selects the wrapper that zlib expects: 15 for a zlib stream, 15 + 16 for gzip.
// inflate runs once with Z_FINISH into a buffer of 64 KiB, so a longer page would end without
// Z_STREAM_END and fail the test.
std::string Inflate(std::string_view data, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, window_bits), Z_OK);
  std::string out(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

}  // namespace

class TemplateFiles : public TemplateTest {
 protected:
  void SetUp() override {
    TemplateTest::SetUp();
    ctx_.log_error = [this](std::string_view line) { logged_.emplace_back(line); };
  }
  tpl::Rendered RenderFile(std::string_view name, const Value& data = {}) {
    return tpl::RenderTemplate(dir_, name, data, ctx_);
  }
  std::vector<std::string> logged_;
};

// Both renders use the same name with the file rewritten in between, so a template kept from the
// first render would still give the old markup in the second.
TEST_F(TemplateFiles, ReadAtEveryRender) {
  Write("p.html", "<b>{{.T.name}}</b>");
  const Value data = Json(R"({"T": {"name": "<Ann>"}})");
  EXPECT_EQ(RenderFile("p.html", data).body, "<b>&lt;Ann&gt;</b>");
  Write("p.html", "<i>{{.T.name}}</i>");
  EXPECT_EQ(RenderFile("p.html", data).body, "<i>&lt;Ann&gt;</i>");
  Write("sub/q.html", "q");
  EXPECT_EQ(RenderFile("sub/q.html").body, "q");
}

TEST_F(TemplateFiles, MissingOrOutsideTheFolder) {
  Write("../outside.html", "secret");
  for (const char* name : {"nope.html", "../outside.html", "sub/../../outside.html", "", "sub"}) {
    const tpl::Rendered r = RenderFile(name);
    // The name comes back as it was given. outside.html does exist, yet the message is the one for
    // a missing file.
    EXPECT_EQ(r.error, std::string("No template file ") + name + " found");
    EXPECT_TRUE(r.body.empty());
  }
  std::filesystem::remove(dir_.parent_path() / "outside.html");
}

// Directives are replaced by file text before parsing, so layout.html can call templates that
// page.html defines after it, and sep.html arrives by way of nav.html. Extra blanks before and
// after the word include are accepted, and a file that is missing leaves nothing behind.
TEST_F(TemplateFiles, IncludeDirectives) {
  Write("layout.html",
        "<title>{{template \"title\" .}}</title>{{include \"nav.html\"}}"
        "<main>{{template \"content\" .}}</main>");
  Write("nav.html", "<nav>{{.T.user}}{{include \"sep.html\"}}</nav>");
  Write("sep.html", "|");
  Write("page.html",
        "{{include \"layout.html\"}}{{define \"title\"}}T{{end}}"
        "{{define \"content\"}}[{{.T.user}}]{{  include   \"missing.html\"}}{{end}}");
  EXPECT_EQ(RenderFile("page.html", Json(R"({"T": {"user": "u"}})")).body,
            "<title>T</title><nav>u|</nav><main>[u]</main>");
  // Only the exact form is a directive; anything else is an action like any other.
  Write("bad.html", "{{include \"sep.html\" }}");
  EXPECT_NE(RenderFile("bad.html").error.find("function \"include\" not defined"),
            std::string::npos);
}

TEST_F(TemplateFiles, SelfIncludeStopsAfterThePassLimits) {
  // The text starts with one A and each of the 4 + 5 passes adds another, which makes ten, with
  // the last directive left in place.
  const std::string directive = "{{include \"self.html\"}}";
  Write("self.html", "A" + directive);
  // 4 passes while something is replaced, then at most 5 more until nothing changes.
  EXPECT_EQ(tpl::ExpandIncludes(dir_, "A" + directive), std::string(10, 'A') + directive);
  const tpl::Rendered r = RenderFile("self.html");
  EXPECT_TRUE(r.body.empty());
  EXPECT_NE(r.error.find("function \"include\" not defined"), std::string::npos) << r.error;

  Write("a.html", "a{{include \"b.html\"}}");
  Write("b.html", "b{{include \"a.html\"}}");
  // Nine passes again, each adding one letter: a, ab, aba, up to ababababa. The last letter came
  // from a.html, so the directive for b.html is what remains.
  EXPECT_EQ(tpl::ExpandIncludes(dir_, "{{include \"a.html\"}}"), "ababababa{{include \"b.html\"}}");
}

TEST_F(TemplateFiles, Oinclude) {
  Write("part.html", "<b>{{.T.name}}</b>");
  Write("syntax.html", "{{if}}");
  Write("exec.html", "{{.T.name.x}}");
  Write("unsafe.html", "<a href=\"{{.T.name}}");
  const Value data = Json(R"({"T": {"name": "<n>"}})");
  EXPECT_EQ(Page("<div>{{oinclude \"part.html\"}}</div>", data), "<div><b>&lt;n&gt;</b></div>");
  // Inside an attribute the included markup loses its tags, and text that was escaped already is
  // not escaped a second time.
  EXPECT_EQ(Page("<p title=\"{{oinclude \"part.html\"}}\">", data), "<p title=\"&lt;n&gt;\">");
  EXPECT_TRUE(logged_.empty());

  const struct {
    const char* name;
    const char* log;
  } failures[] = {
      {"missing.html", "RenderTemplate missing.html read err: open "},
      {"../part.html", "RenderTemplate ../part.html read err: "},
      {"syntax.html", "Parse syntax.html err: template: syntax.html:1: missing value for if"},
      {"exec.html", "Parse exec.html err: template: exec.html:1: can't evaluate field x"},
      {"unsafe.html", "Parse unsafe.html err: html/template:unsafe.html: ends in a non-text"},
  };
  for (const auto& f : failures) {
    logged_.clear();
    EXPECT_EQ(Page(std::string("[{{oinclude \"") + f.name + "\"}}]", data), "[]") << f.name;
    ASSERT_EQ(logged_.size(), 1u) << f.name;
    EXPECT_EQ(logged_[0].rfind(f.log, 0), 0u) << logged_[0];
  }

  // A page that includes itself stops at the nesting limit, with one log line.
  logged_.clear();
  Write("loop.html", "x{{oinclude \"loop.html\"}}");
  // Nine nested copies print their x. The next one fails, gives nothing and writes the log line,
  // and the copies around it still finish.
  EXPECT_EQ(RenderFile("loop.html").body, std::string(9, 'x'));
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0].rfind("Parse loop.html err: ", 0), 0u) << logged_[0];
}

// The order in the header decides. Names are compared exactly, so GZIP and gzip;q=1.0 do not
// count, while blanks around a name are dropped and unknown names are skipped.
TEST(TemplateWriter, ChoosesTheFirstKnownEncoding) {
  const struct {
    const char* header;
    const char* want;
  } cases[] = {
      {"gzip, deflate", "gzip"},
      {"deflate, gzip", "deflate"},
      {" br ,  deflate ", "deflate"},
      {"gzip;q=1.0", ""},
      {"identity", ""},
      {"", ""},
      {"GZIP", ""},
      {"x,gzip", "gzip"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::ChoosePageEncoding(c.header), c.want) << c.header;
}

TEST(TemplateWriter, CompressesPages) {
  const std::string page(5000, 'p');
  const web::EncodedPage gz = web::EncodePage(page, std::string_view("gzip, deflate"));
  EXPECT_EQ(gz.content_encoding, "gzip");
  EXPECT_LT(gz.body.size(), page.size());
  EXPECT_EQ(Inflate(gz.body, 15 + 16), page);

  const web::EncodedPage df = web::EncodePage(page, std::string_view("deflate"));
  EXPECT_EQ(df.content_encoding, "deflate");
  EXPECT_EQ(Inflate(df.body, 15), page);

  // Three ways to get the page back unchanged: no header at all, a header without a known name,
  // and a false third argument although gzip is offered.
  for (const auto& plain :
       {web::EncodePage(page, std::nullopt), web::EncodePage(page, std::string_view("br")),
        web::EncodePage(page, std::string_view("gzip"), false)}) {
    EXPECT_EQ(plain.content_encoding, "");
    EXPECT_EQ(plain.body, page);
  }
  // Inflate insists on Z_STREAM_END, so this input too must come out as a finished stream. An
  // unknown encoding gives an empty optional.
  EXPECT_EQ(Inflate(*web::Compress("", "gzip", 9), 15 + 16), "");
  EXPECT_FALSE(web::Compress("x", "br", 1));
}
