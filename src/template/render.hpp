// Page templates: the engine that turns a file of "web/templates" into an HTML page.
//
// A page is read from disk at every render, its include directives are expanded, it is parsed,
// every output action is given the escaping of the place in the page where it lands, and it is
// executed with the page data. Any failure gives an error and no page: never a half-escaped one.
//
// The engine knows nothing of the frame: what it needs of a request comes in a TemplateContext,
// which web/render.cpp fills per page. Files: parse (text to trees), escape (the context of each
// action; the scanner and escapers of each context in escape_scan, escape_html, escape_url,
// escape_js and escape_css), exec (running the trees), funcs (the builtins and page functions),
// value (values as the engine sees them), render (this entry point).
//
// SYNTAX (the action language of Go's text/template; HTML-aware escaping as html/template)
//
//   {{include "file.html"}}   replaced by the raw text of that file before parsing (at most 4
//                             passes while something was replaced, then up to 5 more until the
//                             text stops changing); an unreadable file is replaced by nothing
//   {{/* comment */}}         dropped; "{{- " trims white space before, " -}}" after any action
//   {{pipeline}}              the value, escaped for its context
//   {{$x := pipeline}}        declares a variable (visible to the end of the enclosing block)
//   {{$x = pipeline}}         assigns a declared variable; `$` is the data of the template
//   {{if p}} .. {{else if p}} .. {{else}} .. {{end}}
//   {{with p}} .. {{else with p}} .. {{else}} .. {{end}}    dot becomes the value
//   {{range p}} .. {{else}} .. {{end}}        lists (elements), documents (values in key order),
//   {{range $v := p}}, {{range $i, $v := p}}  integers n (0..n-1); else when nothing to visit
//   {{define "name"}} .. {{end}}              a named template (top level only; a later
//                                             non-empty definition replaces an earlier one)
//   {{template "name"}}, {{template "name" p}}  runs a named template with dot = p
//   {{block "name" p}} .. {{end}}             define and run at once
//   Pipelines: `cmd | cmd ...`, the value of each command is passed as the last argument of the
//   next. Commands: a function with arguments (`Replace .T.s "a" "b" -1`), or one operand:
//   `.`, `.T.name`, `$`, `$x.a.b`, `(pipeline).a`, "text", `raw text`, 'c' (its code point),
//   numbers (12, -3, 0x1f, 2.5, 1e3), true, false, nil.
//   Members of documents are read with `.key`; a missing key (or any member of nil) is nil;
//   a member of anything else is an error. Values print in their default text form (nil as
//   nothing, object ids as ObjectIdHex("..."): pass ids to pages as text).
//   Truth: false, 0, "", nil, empty lists and documents are false; everything else is true.
//   Not supported: break, continue, method calls, the builtins html, js, urlquery, slice, call.
//
// BUILTINS: and, or (both lazy), not, len, index, eq (true when the first equals any other;
//   numbers compare by value whatever their kind), ne, lt, le, gt, ge, print, println, printf
//   (verbs %v %s %d %f %.Nf %q %x %t %%).
//
// PAGE FUNCTIONS: Now, FormatDate, LongToDate, Eq, IsNil, Add, Subtract, Replace, Regexp, Html,
//   Js, ConEncode, ConDecode, UrlFor, StaticUrl, XsrfName, XsrfFormHtml, XsrfValue, oinclude,
//   session, cookie; then the functions of TemplateContext::funcs, which win on a name clash.
//   Arguments are converted leniently: nil reads as "" or 0, text arguments of other kinds are
//   their default text form.
//   FormatDate(t, layout) takes a time, or a number of seconds (milliseconds from 12 digits on);
//   the layout uses the tokens YYYY MM DD hh mm ss, or Go's reference layout
//   ("2006-01-02 15:04:05": 2006 01 02 15 04 05) when it holds none of those tokens.
//
// ESCAPING: each output action is escaped for where it lands, found by following the HTML, CSS
//   and JavaScript around it:
//   - HTML text: & < > " ' + escaped as entities; Html(...) values are written as they are.
//   - title/textarea: as text, but Html values are escaped too (without double-escaping &).
//   - attribute values (quoted or not; unquoted ones also escape blanks, = and `): entities;
//     Html values lose their tags. An action in place of an attribute name must give a plain
//     name (no on*, style, URL or srcdoc attributes), else "ZgotmplZ"; an action that would
//     continue a name already begun (`<a hr{{.}}=`) is an error.
//   - URL attributes (href, src, action, formaction, cite, poster, data, background, xmlns,
//     names holding src/uri/url...): a value starting the URL must use http, https or mailto
//     (or no scheme) else it becomes "#ZgotmplZ"; characters outside URLs are %-encoded; after
//     ? or # values are fully %-encoded.
//   - <script> bodies and on* attributes: values are written as JSON ("<", ">", "&" as \u00XX,
//     strings quoted); inside JS string literals and regexps they are escaped as such; Js(...)
//     values are written as they are in code (not inside literals). An action inside a JS
//     template literal (`...`) is an error.
//   - <style> bodies and style attributes: values with quotes, brackets, ;, @, \, /, "--",
//     "expression" or "mozbinding" become "ZgotmplZ"; inside CSS strings they are CSS-escaped.
//   - HTML comments in the template are dropped, and so are actions inside them.
//   An if/with/range whose branches (or loop body) end in different contexts, an action in an
//   ambiguous place (a '/' that could start a regexp or a division, a URL part that depends on a
//   branch), or a page that does not end in HTML text is an error.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace tpl {

using TemplateFunc = std::function<common::Value(std::span<const common::Value> args)>;
using TemplateFuncMap = std::map<std::string, TemplateFunc, std::less<>>;

// The frame settings that UrlFor reads; the defaults are the Back office's, giving "/" + path.
struct UrlForSettings {
  std::string_view server_url;  // `Url` of the server
  std::string_view prefix;      // `UrlPrefix`
  std::string_view suffix;      // `UrlSuffix`
  std::string_view base_path = "/";
};

// What the template functions need from the request; the frame fills one per render.
struct TemplateContext {
  std::function<common::Value(std::string_view key)> session;  // GetSession; unset: nil
  std::function<std::optional<std::string>(std::string_view name)> cookie;
  // Sets a response cookie (XsrfValue sets "_xsrf" when the request has none).
  std::function<void(std::string_view name, std::string_view value)> set_cookie;
  // Where oinclude failures go (the frame log); unset: the standard log.
  std::function<void(std::string_view line)> log_error;
  std::string_view con_key;  // setting `tpl_con_key`, for ConEncode and ConDecode
  UrlForSettings url;
  TemplateFuncMap funcs;  // the request's own functions (`f`)
};

struct Rendered {
  std::string body;
  std::string error;  // empty on success; the body is empty otherwise
  bool ok() const { return error.empty(); }
};

// Reads `dir`/`name` and renders it with `data` (the page's data, whose "T" holds the template
// variables). A missing file gives the error "No template file <name> found". Names that
// would leave `dir` (absolute, or with a ".." segment) count as missing.
Rendered RenderTemplate(const std::filesystem::path& dir, std::string_view name,
                        const common::Value& data, const TemplateContext& ctx);

// The same for template text already in hand; `name` names it in errors, `dir` serves its
// includes and oinclude.
Rendered RenderTemplateText(const std::filesystem::path& dir, std::string_view name,
                            std::string text, const common::Value& data,
                            const TemplateContext& ctx);

// Step 2 of rendering on its own: include directives replaced by the files of `dir`.
std::string ExpandIncludes(const std::filesystem::path& dir, std::string text);

}  // namespace tpl
