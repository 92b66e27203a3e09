/*
 * Runs a whole web::App without a socket: the Frame fixture hands built requests to Serve and
 * checks the response together with the name of the handler that ran. Requests meet static files
 * first, then the login gate, then the routes, so a test can tell from the status, the cookie and
 * Probe::last how far a request got. Probe::last is static and outlives each fixture, so it has to
 * be cleared before a test relies on it. The remaining tests call the text filter, the form parser
 * and the session store directly, the expiry tests with a clock they move by hand.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "web/app.hpp"
#include "web/gate.hpp"

namespace {

namespace http = web::http;

// A small action type: records which handler ran and with which arguments.
struct Probe : web::Action {
  using web::Action::Action;
  // Static because AddAction is given only the type: a test holds no Probe instance to ask. It
  // keeps its value until another handler runs or a test clears it.
  static inline std::string last;
  void Login() { last = "Login"; }
  // The message holds <, > and & so that the JSON test can see all three escaped.
  void Index() {
    last = "Index";
    ServeJson(common::Value(common::Document{{"msg", common::Value("<b>&</b>")}}));
  }
  void Save() { last = "Save"; }
  // args.at(0) is the text captured by the (.*) of the route; at() throws if no capture is passed.
  void Edit(const std::vector<std::string>& args) { last = "Edit:" + args.at(0); }
  // Returns both parameters as the getters deliver them, so the reply shows the filtering of s and
  // the number parsing of n.
  void Echo() {
    last = "Echo";
    ServeJson(common::Value(common::Document{{"s", common::Value(GetString("s"))},
                                             {"n", common::Value::Int64(GetInteger("n"))}}));
  }
  void Crash() { throw std::runtime_error("boom"); }
};

class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep the folders of tests running at the same time apart, which
    // matters because TearDown removes the whole tree.
    root_ = std::filesystem::temp_directory_path() /
            ("bo_frame_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "res" / "js");
    std::filesystem::create_directories(root_ / "res" / "front");
    std::filesystem::create_directories(root_ / "templates");
    // The long run of one letter makes the script shrink well under gzip. The temporary stream
    // closes at the end of the statement, so the content is on disk before any request.
    std::ofstream(root_ / "res" / "js" / "app.js")
        << "var answer = 42; // " << std::string(2000, 'x');
    // Has the same path as a route registered below, so a request for /front/user shows which of
    // the two wins.
    std::ofstream(root_ / "res" / "front" / "user") << "static wins";
    app_.config.static_dir = root_ / "res";
    app_.config.template_dir = root_ / "templates";
    // The cookie test expects this hour back as Max-Age=3600.
    app_.config.session_timeout = std::chrono::hours(1);
    app_.AddFilter(web::LoginGate);
    // Two overlaps are deliberate: the pattern (.*) also matches /front/role/edit/save, and
    // /front/user is also a static file.
    app_.AddAction<Probe>("Probe", {
                                       {"/", "Login", &Probe::Login},
                                       {"/front/index", "Index", &Probe::Index},
                                       {"/front/role/edit/save", "Save", &Probe::Save},
                                       {"/front/role/edit/(.*)", "Edit", &Probe::Edit},
                                       {"/echo", "Echo", &Probe::Echo},
                                       {"/front/user", "Save", &Probe::Save},
                                       {"/crash", "Crash", &Probe::Crash},
                                   });
    app_.StartSessions();
    Probe::last.clear();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Sends one HTTP/1.1 request through the app. An empty content type or cookie leaves that header
  // out. Only the response is returned, so a test that needs shared_body has to build its own
  // Exchange.
  web::HttpResponse Send(http::verb method, std::string target, std::string body = "",
                         std::string content_type = "", std::string cookie = "") {
    web::HttpRequest request{method, target, 11};
    if (!content_type.empty()) request.set(http::field::content_type, content_type);
    if (!cookie.empty()) request.set(http::field::cookie, cookie);
    request.body() = std::move(body);
    web::HttpResponse response;
    web::Exchange ex{request, response, "127.0.0.1:5555"};
    app_.Serve(ex);
    return response;
  }

  // A session id holding a logged-in user.
  std::string LoggedIn() {
    const std::string id = app_.sessions().NewId("test");
    // Written straight into the store, so the gate finds a user without any login request. The
    // result is a ready Cookie header value.
    app_.sessions().store().Set(id, "user", common::Value(common::Document{{"name", "op"}}));
    return "SESSIONID=" + id;
  }

  std::filesystem::path root_;
  web::App app_;
};

TEST_F(Frame, ExactRoutesWinOverThePatternRoute) {
  const std::string cookie = LoggedIn();
  struct Case {
    const char* target;
    const char* want;
  };
  // Besides the exact match, the table shows that (.*) spans slashes (a/b), that a trailing slash
  // is ignored (/front/index/) and that the query takes no part in matching.
  const Case cases[] = {
      {"/front/role/edit/abc", "Edit:abc"},
      {"/front/role/edit/save", "Save"},
      {"/front/role/edit/a/b", "Edit:a/b"},
      {"/front/index/", "Index"},
      {"/", "Login"},
      {"/echo?s=x", "Echo"},
  };
  for (const auto& c : cases) {
    // Without this, a request that ran no handler could pass on the name left by the case before.
    Probe::last.clear();
    Send(http::verb::get, c.target, "", "", cookie);
    EXPECT_EQ(Probe::last, c.want) << c.target;
  }
}

TEST_F(Frame, MethodsOtherThanGetPostAndHeadFindNoRoute) {
  // With a valid session the gate lets the request through, so the 404 below comes from the route
  // lookup and not from a redirect to the login page.
  const std::string cookie = LoggedIn();
  for (const auto verb : {http::verb::put, http::verb::delete_}) {
    const auto r = Send(verb, "/front/index", "", "", cookie);
    EXPECT_EQ(r.result_int(), 404u);
    EXPECT_NE(r.body().find("Page not found"), std::string::npos);
  }
  // HEAD runs the same handler as GET.
  Send(http::verb::head, "/front/index", "", "", cookie);
  EXPECT_EQ(Probe::last, "Index");
  EXPECT_EQ(Send(http::verb::get, "/nowhere").result_int(), 404u);
}

TEST_F(Frame, StaticFilesComeFirstAndFaviconIsNotRouted) {
  const auto r = Send(http::verb::get, "/front/user");
  EXPECT_EQ(r.body(), "static wins");  // no session needed, no handler run
  EXPECT_TRUE(Probe::last.empty());
  const auto fav = Send(http::verb::get, "/favicon.ico");
  EXPECT_EQ(fav.result_int(), 404u);
  EXPECT_EQ(fav[http::field::set_cookie], "");  // never reached the gate
  // A target that climbs above static_dir ends like any unknown page.
  EXPECT_EQ(Send(http::verb::get, "/../../etc/passwd").result_int(), 404u);
  // Checked on the static reply, which shows that the header is set even when no handler runs.
  EXPECT_EQ(r[http::field::server], "corekit");
}

TEST_F(Frame, CompressedScriptIsCachedUntilTheFileChanges) {
  web::HttpRequest request{http::verb::get, "/js/app.js", 11};
  // gzip is second in the list, so the header has to be searched and not just compared.
  request.set(http::field::accept_encoding, "deflate, gzip");
  web::HttpResponse response;
  web::Exchange ex{request, response, "x"};
  app_.Serve(ex);
  EXPECT_EQ(response[http::field::content_encoding], "gzip");
  // The cached bytes are shared with the server, not copied into the body.
  ASSERT_TRUE(ex.shared_body);
  EXPECT_TRUE(response.body().empty());
  // The script is over 2000 bytes long, so a size below 1000 shows that these are the compressed
  // bytes.
  EXPECT_LT(ex.shared_body->size(), 1000u);
  const std::string first = *ex.shared_body;
  // The sealed file the server sends from holds the same bytes, and nothing can change them.
  ASSERT_GE(ex.shared_body_file, 0);
  // One byte more than expected: if the file held anything after the cached bytes, pread would
  // return it and the comparison would fail.
  std::string in_file(first.size() + 1, '\0');
  in_file.resize(
      static_cast<std::size_t>(::pread(ex.shared_body_file, in_file.data(), in_file.size(), 0)));
  EXPECT_EQ(in_file, first);
  EXPECT_EQ(::pwrite(ex.shared_body_file, "x", 1, 0), -1);

  std::ofstream(root_ / "res" / "js" / "app.js") << "changed " << std::string(3000, 'y');
  // Both writes may fall within one tick of the file clock. Five seconds ahead makes the
  // modification time differ for certain.
  std::filesystem::last_write_time(
      root_ / "res" / "js" / "app.js",
      std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
  web::HttpResponse again;
  web::Exchange ex2{request, again, "x"};
  app_.Serve(ex2);
  ASSERT_TRUE(ex2.shared_body);
  EXPECT_NE(*ex2.shared_body, first);
}

TEST_F(Frame, GateRedirectsWithAFreshHttpOnlyCookie) {
  // No cookie is sent, so the gate has to create the session and answer in place of the handler.
  const auto r = Send(http::verb::get, "/front/index");
  EXPECT_EQ(r.result_int(), 302u);
  EXPECT_EQ(r[http::field::location], "/");
  EXPECT_EQ(r.body(), "Redirecting to: /");
  const std::string cookie(r[http::field::set_cookie]);
  EXPECT_NE(cookie.find("SESSIONID="), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("Max-Age=3600"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);
  EXPECT_TRUE(Probe::last.empty());

  // Unanchored: any path holding the segment is gated; the login page is not.
  EXPECT_EQ(Send(http::verb::get, "/x/frontpage").result_int(), 302u);
  // %66 is the letter f: the gate sees the decoded path /front/index, so encoding a letter does
  // not get round it.
  EXPECT_EQ(Send(http::verb::get, "/%66ront/index").result_int(), 302u);
  EXPECT_EQ(Send(http::verb::get, "/").result_int(), 200u);
  // An unknown session id counts as none.
  EXPECT_EQ(Send(http::verb::get, "/front/index", "", "", "SESSIONID=made-up").result_int(), 302u);
}

TEST_F(Frame, EmptyUserIsLoggedOut) {
  // One id serves both requests. Only the stored value changes, so the gate must look the user up
  // anew each time.
  const std::string id = app_.sessions().NewId("t");
  app_.sessions().store().Set(id, "user", common::Value(""));
  EXPECT_EQ(Send(http::verb::get, "/front/index", "", "", "SESSIONID=" + id).result_int(), 302u);
  app_.sessions().store().Set(id, "user", common::Value("someone"));
  EXPECT_EQ(Send(http::verb::get, "/front/index", "", "", "SESSIONID=" + id).result_int(), 200u);
}

TEST_F(Frame, JsonRepliesAndFilteredParameters) {
  const std::string cookie = LoggedIn();
  const auto r = Send(http::verb::get, "/front/index", "", "", cookie);
  EXPECT_EQ(r[http::field::content_type], "application/json");
  EXPECT_EQ(r.body(), "{\n  \"msg\": \"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"\n}");

  const auto e = Send(http::verb::post, "/echo?s=query&n=7", "s=%3Cscript%3Ejavascript:x&n=12abc",
                      "application/x-www-form-urlencoded");
  EXPECT_NE(e.body().find(R"("s": "\u0026#60;script\u0026#62;ｊａｖａｓｃｒｉｐｔ:x")"),
            std::string::npos)
      << e.body();  // the body value comes before the query's
  // The body's 12abc is chosen before the query's 7. Not being a whole number it gives 0, neither
  // 12 nor a fallback to 7.
  EXPECT_NE(e.body().find(R"("n": 0)"), std::string::npos) << e.body();
}

TEST_F(Frame, FaultInAHandlerGivesServerError) {
  // This path lies outside the gate, so no session is needed. Serve has to catch the exception
  // itself, or it would leave Send and fail the test.
  const auto r = Send(http::verb::get, "/crash");
  EXPECT_EQ(r.result_int(), 500u);
  EXPECT_NE(r.body().find("Server Error"), std::string::npos);
  EXPECT_EQ(r.body().find("boom"), std::string::npos);  // production mode hides the fault
}

TEST_F(Frame, ErrorPageFromTemplateFolder) {
  // The placeholders are filled in a fixed order: code, reason, code, reason, message, and one
  // more text; %% becomes a single %. The other tests leave the folder empty and still get an
  // error page.
  std::ofstream(root_ / "templates" / "_error.html") << "<h1>%d %s</h1>%d|%s|%s|%s|%%";
  const auto r = Send(http::verb::get, "/missing");
  EXPECT_EQ(r.body(), "<h1>404 Not Found</h1>404|Not Found|Page not found|0.2.1|%");
}

TEST(FilterXSS, ReplacesExactlyTheListedTexts) {
  // Matching is case-sensitive: %3C is replaced while %3c stays, and javascript is replaced while
  // JavaScript stays.
  EXPECT_EQ(web::FilterXSS("<a>%3C%3E%3c expression JavaScript javascript"),
            "&#60;a&#62;&#60;&#62;%3c ｅｘｐｒｅｓｓｉｏｎ JavaScript ｊａｖａｓｃｒｉｐｔ");
}

TEST(Forms, PrecedenceAndMultipartSpill) {
  const std::string boundary = "XyZ";
  const std::string big(300, 'b');
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nmulti\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; "
      "filename=\"C:\\\\dir\\\\small.txt\"\r\nContent-Type: text/plain\r\n\r\n"
      "tiny\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"g\"; filename=\"big.bin\"\r\n\r\n" +
      big + "\r\n--XyZ--\r\n";
  // Counts this process's open descriptors. The iterator's own is included in both counts, so it
  // cancels out.
  const auto open_files = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
  };
  const auto files_before = open_files();
  {
    // With a limit of 100 bytes, the 4-byte part stays in memory and the 300-byte part goes to a
    // file. Of the client's path only the last component is kept as the filename.
    const web::Form form =
        web::ParseRequestForm("a=query", "multipart/form-data; boundary=" + boundary, body, 100);
    // In a multipart request the query's value comes first; in the urlencoded one further down the
    // body's does.
    EXPECT_EQ(form.values.at("a"), (std::vector<std::string>{"query", "multi"}));
    ASSERT_EQ(form.files.size(), 2u);
    EXPECT_EQ(form.files[0].filename, "small.txt");
    EXPECT_TRUE(form.files[0].in_memory());
    EXPECT_EQ(form.files[0].Read(), "tiny");
    EXPECT_FALSE(form.files[1].in_memory());
    EXPECT_EQ(form.files[1].Read(), big);
    // The spilled part's file has no name; its path opens it while the form lives.
    std::ifstream in(form.files[1].spill_path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), big);
  }
  EXPECT_EQ(open_files(), files_before);  // closed with the request's form

  // bad=%zz is not a valid escape, so that pair is dropped and the rest of the query still counts.
  const web::Form url = web::ParseRequestForm(
      "k=q&bad=%zz&sp=a+b", "application/x-www-form-urlencoded", std::string("k=body"), 100);
  EXPECT_EQ(url.values.at("k"), (std::vector<std::string>{"body", "q"}));
  EXPECT_EQ(url.values.count("bad"), 0u);
  EXPECT_EQ(url.values.at("sp").front(), "a b");
}

TEST(Sessions, ExpiryAndSweepWithAnInjectedClock) {
  auto now = std::chrono::steady_clock::now();
  // The lambda reads now by reference, so advancing the variable moves the store's time without
  // waiting.
  web::MemoryStore store(std::chrono::hours(1), [&] { return now; });
  store.Set("a", "user", common::Value("x"));
  store.Set("b", "user", common::Value("y"));
  now += std::chrono::minutes(59);
  EXPECT_TRUE(store.Get("a", "user").has_value());  // used: lives on
  now += std::chrono::minutes(59);
  EXPECT_TRUE(store.Get("a", "user").has_value());
  // Exist reports an expired session as present and does not renew it, or the sweep that follows
  // would keep b.
  EXPECT_TRUE(store.Exist("b"));  // idle for 118 minutes, not yet swept
  store.Sweep();
  EXPECT_FALSE(store.Exist("b"));
  EXPECT_TRUE(store.Exist("a"));
  // The hour runs from the last Get at minute 118, so one second past it is enough.
  now += std::chrono::hours(1) + std::chrono::seconds(1);
  EXPECT_FALSE(store.Get("a", "user").has_value());  // the read itself removes it
  EXPECT_FALSE(store.Exist("a"));
}

TEST(Sessions, SweepRemovesEveryExpiredSession) {
  auto now = std::chrono::steady_clock::now();
  web::MemoryStore store(std::chrono::seconds(10), [&] { return now; });
  for (int i = 0; i < 30; ++i) store.Add("id" + std::to_string(i));
  // Set creates the session without an Add before it. Holding a user does not protect it from
  // expiry.
  store.Set("user", "user", common::Value("x"));
  now += std::chrono::seconds(11);
  store.Add("fresh");
  // At 11 seconds all 31 older sessions are past the 10-second limit, and a single sweep has to
  // clear them all.
  store.Sweep();
  EXPECT_EQ(store.Size(), 1u);
  EXPECT_TRUE(store.Exist("fresh"));
  EXPECT_EQ(store.Anonymous(), 1u);
}

TEST(Sessions, OldestSessionsWithoutAUserGiveWayPastTheLimit) {
  web::MemoryStore store(std::chrono::hours(1));
  store.SetAnonymousLimit(3);
  store.Add("logged");
  store.Set("logged", "user", common::Value("op"));  // holds a user: never evicted
  // With a limit of 3, adding d pushes out a and adding e pushes out b, leaving c, d and e beside
  // logged.
  for (const char* id : {"a", "b", "c", "d", "e"}) store.Add(id);
  EXPECT_EQ(store.Anonymous(), 3u);
  EXPECT_EQ(store.Size(), 4u);
  for (const char* gone : {"a", "b"}) EXPECT_FALSE(store.Exist(gone)) << gone;
  for (const char* kept : {"c", "d", "e", "logged"}) EXPECT_TRUE(store.Exist(kept)) << kept;

  // Logging in takes a session out of the bound; logging out puts it back as the newest.
  store.Set("c", "user", common::Value("op2"));
  // With c out of the count only d and e were left, so f fills the third place and nobody is
  // evicted.
  store.Add("f");
  EXPECT_TRUE(store.Exist("c"));
  EXPECT_TRUE(store.Exist("d"));
  store.Del("logged", "user");
  EXPECT_FALSE(store.Exist("d"));  // the oldest without a user made room
  EXPECT_TRUE(store.Exist("logged"));
  EXPECT_EQ(store.Anonymous(), 3u);

  // A renewed id keeps its place; a cleared one frees it.
  store.Move("e", "e2");
  store.Clear("f");
  EXPECT_EQ(store.Anonymous(), 2u);
  // The order is now e2, logged. g fills the third place, and h makes four, so e2 goes as the
  // oldest. Had the move made it the newest, logged would have gone instead.
  store.Add("g");
  store.Add("h");
  EXPECT_FALSE(store.Exist("e2"));
  EXPECT_EQ(store.Anonymous(), 3u);
}

TEST(Sessions, IdsAreFortyHexDigitsAndDiffer) {
  web::Manager m(std::chrono::hours(1));
  // The same argument is passed twice, so the ids can differ only by something beyond the address.
  const std::string a = m.NewId("1.2.3.4:5"), b = m.NewId("1.2.3.4:5");
  EXPECT_EQ(a.size(), 40u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
