/*
 * Pins how a handler's response is made ready for sending. FrameResponse takes the request and the
 * response, settles the version and the Connection, Content-Length and Date headers in place, and
 * returns whether the connection stays open. HttpDate gives the text form of a timestamp.
 * PlainResponse builds a complete reply that closes the connection.
 */
#include <gtest/gtest.h>

#include "web/framing.hpp"

namespace http = web::http;

namespace {

web::HttpRequest Request(http::verb method, unsigned version, const char* connection = nullptr) {
  web::HttpRequest req{method, "/", version};
  // Without the argument the header is absent, which is how most rows below stand for a client
  // that states no wish.
  if (connection) req.set(http::field::connection, connection);
  return req;
}

}  // namespace

TEST(Framing, KeepAliveNeedsServerClientAndHandlerToAgree) {
  struct Case {
    unsigned version;
    const char* request_connection;
    const char* handler_connection;
    bool server_keep_alive;
    bool want_keep;
    std::string want_header;  // the Connection header written
  };
  // HTTP/1.1 keeps connections open by default, so the header is written when closing. HTTP/1.0
  // closes by default, so it is written when keeping, and a server stop on a 1.0 connection needs
  // no header.
  const Case cases[] = {
      {11, nullptr, nullptr, true, true, ""},
      {11, "close", nullptr, true, false, "close"},
      {11, nullptr, "close", true, false, "close"},
      {11, nullptr, nullptr, false, false, "close"},  // a stop is under way
      {10, nullptr, nullptr, true, false, ""},
      {10, "keep-alive", nullptr, true, true, "keep-alive"},
      {10, "keep-alive", nullptr, false, false, ""},
  };
  for (const auto& c : cases) {
    // The GNU form x ?: y gives x unless it is null, so an absent header shows as a dash.
    SCOPED_TRACE(testing::Message() << c.version << " " << (c.request_connection ?: "-") << " "
                                    << (c.handler_connection ?: "-") << " " << c.server_keep_alive);
    const auto req = Request(http::verb::get, c.version, c.request_connection);
    // The response starts as 1.1 in the 1.0 rows too, so the version check below proves that it is
    // taken from the request.
    web::HttpResponse res{http::status::ok, 11};
    if (c.handler_connection) res.set(http::field::connection, c.handler_connection);
    EXPECT_EQ(web::FrameResponse(req, res, c.server_keep_alive), c.want_keep);
    EXPECT_EQ(res.version(), c.version);
    EXPECT_EQ(std::string(res[http::field::connection]), c.want_header);
  }
}

TEST(Framing, ContentLengthFollowsTheBodyAndTheMethod) {
  struct Case {
    http::verb method;
    http::status status;
    std::string body;
    const char* handler_length;
    std::string want_length;  // "" : no header
    std::string want_body;
  };
  // The body sets the length, so a handler's 99 gives way to 5 for hello. HEAD drops the body but
  // keeps its length, or the handler's length if the body is empty. A 204 carries neither, and a
  // 304 keeps just the length the handler gave.
  const Case cases[] = {
      {http::verb::get, http::status::ok, "hello", nullptr, "5", "hello"},
      {http::verb::get, http::status::ok, "", nullptr, "0", ""},
      {http::verb::post, http::status::ok, "hello", "99", "5", "hello"},  // the body wins
      {http::verb::head, http::status::ok, "hello", nullptr, "5", ""},
      {http::verb::head, http::status::ok, "", "1234", "1234", ""},  // a file's HEAD reply
      {http::verb::head, http::status::ok, "", nullptr, "0", ""},
      {http::verb::get, http::status::no_content, "x", "1", "", ""},
      {http::verb::get, http::status::not_modified, "x", "1234", "1234", ""},
      {http::verb::get, http::status::not_modified, "x", nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << " " << c.status << " " << c.body);
    const auto req = Request(c.method, 11);
    web::HttpResponse res{c.status, 11};
    res.body() = c.body;
    if (c.handler_length) res.set(http::field::content_length, c.handler_length);
    // A message must not state a length and be chunked as well, so the header is set in each case
    // to see it removed.
    res.set(http::field::transfer_encoding, "chunked");
    web::FrameResponse(req, res, true);
    EXPECT_EQ(std::string(res[http::field::content_length]), c.want_length);
    EXPECT_EQ(res.body(), c.want_body);
    EXPECT_EQ(res.find(http::field::transfer_encoding), res.end());
  }
}

TEST(Framing, DateIsAddedOnlyWhenMissing) {
  const auto req = Request(http::verb::get, 11);
  web::HttpResponse res{http::status::ok, 11};
  web::FrameResponse(req, res, true);
  // The current time cannot be known beforehand, so the size is compared: the format has a fixed
  // 29 characters.
  EXPECT_EQ(res[http::field::date].size(), std::string("Mon, 02 Jan 2006 15:04:05 GMT").size());
  res.set(http::field::date, "kept");
  // Framing the same response again must leave a date that is already there.
  web::FrameResponse(req, res, true);
  EXPECT_EQ(res[http::field::date], "kept");
}

TEST(Framing, HttpDate) {
  EXPECT_EQ(web::HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(web::HttpDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
}

TEST(Framing, PlainResponseClosesTheConnection) {
  const auto res = web::PlainResponse(http::status::payload_too_large, "too large");
  EXPECT_EQ(res.result(), http::status::payload_too_large);
  EXPECT_EQ(res[http::field::content_length], "9");
  EXPECT_EQ(res[http::field::connection], "close");
  EXPECT_EQ(res.body(), "too large");
}
