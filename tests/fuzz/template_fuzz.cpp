// The template engine: a page text parsed, escaped for its contexts and executed over a small
// fixed data set. Any input either renders or gives an error; nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/value.hpp"
#include "template/render.hpp"

namespace {

const std::filesystem::path& TemplateDir() {
  static const std::filesystem::path dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "tpl-fuzz-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    const std::filesystem::path path(templ);
    std::ofstream(path / "part.html") << "<b title=\"{{.T.name}}\">{{.T.name}}</b>";
    return path;
  }();
  return dir;
}

common::Value PageData() {
  common::Document t;
  t["name"] = "<i>O'Neil & \"co\"</i>";
  t["url"] = "javascript:alert(1)";
  t["n"] = 3;
  t["f"] = 2.5;
  t["yes"] = true;
  t["list"] = common::List{common::Value(1), common::Value("a<b"), common::Value()};
  common::Document inner;
  inner["id"] = "5f1a2b3c4d5e6f7a8b9c0d1e";
  inner["when"] = common::Value(1700000000LL);
  t["doc"] = std::move(inner);
  common::Document page;
  page["T"] = std::move(t);
  return common::Value(std::move(page));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const common::Value page = PageData();
  static const tpl::TemplateContext ctx = [] {
    tpl::TemplateContext c;
    c.con_key = "k3Y9pLm2Qx7vTz4W";
    c.log_error = [](std::string_view) {};
    return c;
  }();
  std::string text(reinterpret_cast<const char*>(data), size);
  const tpl::Rendered out =
      tpl::RenderTemplateText(TemplateDir(), "fuzz", std::move(text), page, ctx);
  if (!out.ok() && !out.body.empty()) __builtin_trap();  // never a half-rendered page
  // FUZZ_SHOW=1 prints what one input gives: handy to check that a seed renders.
  static const bool show = std::getenv("FUZZ_SHOW") != nullptr;
  if (show) std::fprintf(stderr, "%s\n", out.ok() ? out.body.c_str() : out.error.c_str());
  return 0;
}
