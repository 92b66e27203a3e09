/*
 * Turns a template file, or text already in hand, into an HTML page or an error with an empty
 * body. Both render entry points end in RenderWith, which expands includes, parses, analyzes and
 * executes in that order, stopping at the first failure. IncludePage takes the same path for a
 * page nested in a running one, passing on its data and xsrf string through RenderEnv, but logs a
 * failure and returns empty text. Files are read through ReadTemplate, which turns away names that
 * SafeName rejects.
 */
#include "template/render.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/log.hpp"
#include "template/escape.hpp"
#include "template/exec.hpp"
#include "template/parse.hpp"

namespace tpl {

namespace {

// oinclude inside oinclude this deep is a page including itself.
constexpr int kMaxIncludeDepth = 8;
constexpr int kIncludePasses = 4;
constexpr int kSettlePasses = 5;

// Template names come from handlers and page text; none may reach outside the folder.
bool SafeName(std::string_view name) {
  // An embedded NUL would end the path early at fopen, so the file opened would not be the one
  // whose name was checked.
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  // Whole segments are compared: "a/../b" fails at its second segment, while "..a" and "a..b"
  // pass.
  while (start <= name.size()) {
    const std::size_t slash = name.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? name.size() : slash;
    if (name.substr(start, end - start) == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// 0 on success, else the errno of the failure.
int ReadWhole(const std::filesystem::path& path, std::string& out) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return errno;
  out.clear();
  char buf[16384];
  while (true) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    if (n < sizeof buf) {
      // EIO stands in when errno is 0, since returning 0 would report success.
      if (std::ferror(f.get())) return errno ? errno : EIO;
      break;
    }
  }
  return 0;
}

// Reads a template file; on failure the error text as Go's os package words it.
bool ReadTemplate(const std::filesystem::path& dir, std::string_view name, std::string& text,
                  std::string& err) {
  const std::filesystem::path path = dir / std::string(name);
  if (!SafeName(name)) {
    err = fmt::format("open {}: invalid template name", path.string());
    return false;
  }
  std::error_code ec;
  // On Linux fopen can open a directory for reading and only the read fails, so directories are
  // turned away first. With ec a missing path does not throw but goes on to fopen, which supplies
  // the errno.
  if (std::filesystem::is_directory(path, ec)) {
    err = fmt::format("read {}: is a directory", path.string());
    return false;
  }
  if (const int e = ReadWhole(path, text); e != 0) {
    err = fmt::format("open {}: {}", path.string(), std::strerror(e));
    return false;
  }
  return true;
}

// Replaces each {{include "x.html"}} of one pass; false when there was none.
bool IncludePass(const std::filesystem::path& dir, std::string& text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::string out;
  bool any = false;
  // Uncopied text starts at pos, the next search at from. A "{{" that opens no include moves only
  // from, so its text is copied later with the rest.
  std::size_t pos = 0, from = 0;
  while (true) {
    const std::size_t k = text.find("{{", from);
    if (k == std::string::npos) break;
    from = k + 2;
    std::size_t p = k + 2;
    while (p < text.size() && blank(text[p])) ++p;
    if (text.compare(p, 7, "include") != 0) continue;
    p += 7;
    while (p < text.size() && blank(text[p])) ++p;
    if (p >= text.size() || text[p] != '"') continue;
    const std::size_t close = text.find('"', p + 1);
    if (close == std::string::npos) continue;
    const std::string_view name(text.data() + p + 1, close - p - 1);
    if (!name.ends_with(".html") || name.find('\n') != std::string_view::npos) continue;
    if (text.compare(close + 1, 2, "}}") != 0) continue;
    out.append(text, pos, k - pos);
    std::string body, err;
    if (ReadTemplate(dir, name, body, err)) out += body;  // unreadable: replaced by nothing
    // Skips the closing quote and both braces: in a{{include "b.html"}}c, k is 1, close is 18 and
    // pos becomes 21, the c. The inserted body is not scanned here, so includes inside it wait for
    // the next pass.
    pos = close + 3;
    from = pos;
    any = true;
  }
  if (!any) return false;
  out.append(text, pos);
  text = std::move(out);
  return true;
}

Rendered RenderWith(RenderEnv& env, std::string_view name, std::string text) {
  text = ExpandIncludes(env.dir, std::move(text));
  Set set;
  if (std::string err = Parse(set, name, std::move(text), env.ctx.funcs); !err.empty()) {
    return {{}, std::move(err)};
  }
  Analysis an;
  if (!Analyze(set, an)) return {{}, std::move(an.error)};
  std::string out;
  out.reserve(set.source.size() + set.source.size() / 2);
  Exec ex(set, an, env, out);
  if (!ex.Run()) return {{}, ex.error()};
  return {std::move(out), {}};
}

}  // namespace

std::string ExpandIncludes(const std::filesystem::path& dir, std::string text) {
  for (int i = 0; i < kIncludePasses; ++i) {
    if (!IncludePass(dir, text)) return text;
  }
  for (int i = 0; i < kSettlePasses; ++i) {
    const std::string before = text;
    // A file holding just an include of itself is replaced by the same text, which the comparison
    // catches. One with more text around that include keeps growing until the passes run out.
    if (!IncludePass(dir, text) || text == before) break;
  }
  return text;
}

Rendered RenderTemplate(const std::filesystem::path& dir, std::string_view name,
                        const common::Value& data, const TemplateContext& ctx) {
  std::string text, err;
  if (!ReadTemplate(dir, name, text, err)) {
    return {{}, fmt::format("No template file {} found", name)};
  }
  return RenderTemplateText(dir, name, std::move(text), data, ctx);
}

Rendered RenderTemplateText(const std::filesystem::path& dir, std::string_view name,
                            std::string text, const common::Value& data,
                            const TemplateContext& ctx) {
  std::string xsrf;
  // Depth starts at 0. The xsrf string lives in this call and nested pages get the same pointer,
  // so it must not be kept past the render.
  RenderEnv env{dir, data, ctx, 0, &xsrf};
  return RenderWith(env, name, std::move(text));
}

std::string IncludePage(RenderEnv& env, std::string_view name) {
  auto log = [&](const std::string& line) {
    if (env.ctx.log_error) {
      env.ctx.log_error(line);
    } else {
      common::LogLine(line);
    }
  };
  // A page at depth 7 may still include one, which runs at depth 8; from there a further include
  // is refused.
  if (env.include_depth >= kMaxIncludeDepth) {
    log(fmt::format("Parse {} err: includes nested deeper than {}", name, kMaxIncludeDepth));
    return {};
  }
  std::string text, err;
  if (!ReadTemplate(env.dir, name, text, err)) {
    log(fmt::format("RenderTemplate {} read err: {}", name, err));
    return {};
  }
  RenderEnv nested{env.dir, env.data, env.ctx, env.include_depth + 1, env.xsrf};
  Rendered r = RenderWith(nested, name, std::move(text));
  if (!r.ok()) {
    log(fmt::format("Parse {} err: {}", name, r.error));
    return {};
  }
  return std::move(r.body);
}

}  // namespace tpl
