/*
 * Settles the headers that decide how a reply is delimited and whether its connection survives.
 * FrameResponse reworks a handler's reply in place against its request, while PlainResponse builds
 * a complete closing reply from a status and a text. Both take their Date from HttpDate.
 */
#include "web/framing.hpp"

#include <fmt/format.h>

#include <boost/beast/http/rfc7230.hpp>

#include <string_view>

namespace web {

namespace {

bool BodyForbidden(unsigned status) {
  return status / 100 == 1 || status == 204 || status == 304;
}

}  // namespace

bool FrameResponse(const HttpRequest& request, HttpResponse& response, bool keep_alive) {
  // Read first, because keep_alive() below rewrites the Connection field.
  const bool handler_close = http::token_list{response[http::field::connection]}.exists("close");
  const bool keep = keep_alive && request.keep_alive() && !handler_close;
  // Set before keep_alive(), which picks the Connection value by version: an open 1.0 connection
  // needs "keep-alive", an open 1.1 one needs nothing.
  response.version(request.version() >= 11 ? 11 : 10);

  // The body is always one string here: a Transfer-Encoding from the handler would lie.
  response.erase(http::field::transfer_encoding);
  const unsigned status = response.result_int();
  if (BodyForbidden(status)) {
    response.body().clear();
    // A 304 may announce the length of the page it stands for, so a handler's Content-Length
    // survives there.
    if (status != 304) response.erase(http::field::content_length);
  } else if (request.method() == http::verb::head) {
    // A HEAD reply announces the length the GET would have had, without the bytes.
    if (!response.body().empty()) {
      // The length must be taken before the body is cleared.
      response.content_length(response.body().size());
      response.body().clear();
    } else if (response.find(http::field::content_length) == response.end()) {
      // Reached only when the handler gave neither a body nor a length; a length it set by itself
      // is kept.
      response.content_length(0);
    }
  } else {
    response.content_length(response.body().size());
  }

  response.keep_alive(keep);
  if (response.find(http::field::date) == response.end()) {
    response.set(http::field::date, HttpDate(std::time(nullptr)));
  }
  return keep;
}

HttpResponse PlainResponse(http::status status, const std::string& text, unsigned version) {
  HttpResponse response{status, version};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::date, HttpDate(std::time(nullptr)));
  response.body() = text;
  response.content_length(text.size());
  response.keep_alive(false);
  return response;
}

// Uses fixed English names and UTC, so neither locale nor time zone changes the text: 0 gives
// "Thu, 01 Jan 1970 00:00:00 GMT".
std::string HttpDate(std::time_t t) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace web
