/*
 * Produces the text of error pages: StatusText gives the reason phrase, BuiltInErrorPage a ready
 * format, and FillErrorPage puts the values into that or another format. The format is expanded by
 * hand and not by printf, so a format with too many or unknown verbs can't read arguments that
 * don't exist.
 */
#include "web/error_page.hpp"

#include <map>

namespace web {

std::string_view StatusText(int status) {
  static const std::map<int, std::string_view> kTexts = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  // An unknown code gives an empty view, so the page then shows the number with no text after it.
  const auto it = kTexts.find(status);
  return it == kTexts.end() ? std::string_view() : it->second;
}

std::string_view BuiltInErrorPage() {
  // The six verbs must stay in the order of `values` in FillErrorPage, which goes by position and
  // not by the verb's letter.
  return R"page(<!DOCTYPE html>
<html lang="zh-CN">
<head><meta charset="utf-8"><title>%d - %s</title>
<style>body{font-family:sans-serif;margin:4em auto;max-width:40em;color:#333}
h1{font-size:1.6em}footer{margin-top:3em;color:#888;font-size:.9em}</style></head>
<body>
<h1>%d - %s</h1>
<p>%s</p>
<footer><a href="/">返回首页</a> corekit %s</footer>
</body>
</html>
)page";
}

std::string FillErrorPage(std::string_view format, int status, std::string_view message) {
  const std::string code = std::to_string(status);
  // These are views, so `code` has to be a named string that outlives the loop.
  const std::string_view values[] = {code,    StatusText(status), code, StatusText(status),
                                     message, kFrameVersion};
  std::string out;
  out.reserve(format.size() + message.size() + 64);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A "%" that is the last character has no verb and is copied as it is.
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    const char verb = format[i + 1];
    if (verb == '%') {
      out += '%';
      ++i;
    } else if (verb == 'd' || verb == 's' || verb == 'v') {
      // Verbs beyond the sixth are removed and leave nothing in their place.
      if (next < std::size(values)) out.append(values[next++]);
      ++i;
    } else {
      // Only the "%" is written here; the next round copies the character after it, so "50%;"
      // stays "50%;".
      out += '%';
    }
  }
  return out;
}

}  // namespace web
