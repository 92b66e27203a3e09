// The frame's stages as a table of requests and the stage that completed each reply, and the
// faults of the request path that were mended (statistics keys, the request's cookies, crash
// replies, forms of refused requests).
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/convert.hpp"
#include "web/app.hpp"
#include "web/gate.hpp"

namespace {

namespace http = web::http;

struct Probe : web::Action {
  using web::Action::Action;
  static inline std::string last;
  static inline std::size_t files = 0;
  void Page() { last = "Page"; }
  void Edit(const std::vector<std::string>& args) { last = "Edit:" + args.at(0); }
  void Denied() { last = "Denied"; }
  void Upload() {
    last = "Upload";
    files = GetFiles().size();
  }
  void ThrowInt() {
    SetHeader(http::field::content_encoding, "gzip");
    SetCookie("x", "1");
    Write("partial");
    throw 42;
  }
  void ContainedFault() {
    ServeJson(common::Value(common::Document{{"rep", common::Value(true)}}));
    throw std::runtime_error("after the reply");
  }
  void ContainedSilent() { throw std::runtime_error("before any reply"); }
  void Cookies() {
    last = Cookie("other").value_or("-") + "|" + Cookie("SESSIONID").value_or("-");
    SessionId();
    last += "|" + Cookie("other").value_or("-") + "|" +
            (Cookie("SESSIONID").value_or("").size() == 40 ? "new id" : "no id");
  }
  void Who() {
    const auto& user = SessionUser();
    last = user ? common::ObjToString((*user)["name"]) : "nobody";
  }
};

// Takes the work of pool routes, or refuses it as a full queue does.
struct FakePool : web::Offload {
  bool full = false;
  std::vector<std::function<void()>> work;
  bool Submit(std::function<void()> w) override {
    if (full) return false;
    work.push_back(std::move(w));
    return true;
  }
};

class Stages : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("bo_stages_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "res");
    std::filesystem::create_directories(root_ / "templates");
    std::ofstream(root_ / "res" / "app.js") << "var x = 1;";
    app_.config.static_dir = root_ / "res";
    app_.config.template_dir = root_ / "templates";
    app_.config.session_timeout = std::chrono::hours(1);
    app_.config.profiler = true;
    app_.AddFilter(web::LoginGate);
    app_.AddRouteFilter([](web::Action& action, const web::Route& route) {
      if (route.page != "/front/denied") return true;
      action.WriteError(403, "no");
      return false;
    });
    using web::kContained, web::kInline;
    app_.AddAction<Probe>(
        "Probe",
        {
            {"/front/page", WEB_HANDLER(Probe::Page), {}, kInline},
            {"/front/pooled", WEB_HANDLER(Probe::Page)},
            {"/front/edit/save", WEB_HANDLER(Probe::Page), {}, kInline},
            {"/front/edit/(.*)", WEB_HANDLER(Probe::Edit), {}, kInline},
            {"/front/denied", WEB_HANDLER(Probe::Denied), "/front/denied", kInline},
            {"/front/upload", WEB_HANDLER(Probe::Upload), {}, kInline},
            {"/front/throw", WEB_HANDLER(Probe::ThrowInt), {}, kInline},
            {"/front/contained", WEB_HANDLER(Probe::ContainedFault), {}, kInline | kContained},
            {"/front/silent", WEB_HANDLER(Probe::ContainedSilent), {}, kInline | kContained},
            {"/cookies", WEB_HANDLER(Probe::Cookies), {}, kInline},
            {"/front/who", WEB_HANDLER(Probe::Who), {}, kInline},
            {"/front/change", WEB_HANDLER(Probe::Upload), {}, kInline | web::kPostOnly},
            {"/front/denied/change", WEB_HANDLER(Probe::Denied), "/front/denied",
             kInline | web::kPostOnly},
        });
    app_.StartSessions();
    Probe::last.clear();
    Probe::files = 0;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string LoggedIn() {
    const std::string id = app_.sessions().NewId("test");
    app_.sessions().store().Set(id, "user", common::Value(common::Document{{"name", "op"}}));
    return "SESSIONID=" + id;
  }

  struct Sent {
    web::HttpResponse response;
    web::Stage ended = web::Stage::None;
    bool complete = true;
  };

  // Runs the stages one by one as Serve does, and tells which one completed the reply.
  Sent Run(http::verb method, std::string target, std::string cookie = "",
           web::Offload* pool = nullptr) {
    web::HttpRequest request{method, target, 11};
    if (!cookie.empty()) request.set(http::field::cookie, cookie);
    Sent out;
    web::Exchange ex{request, out.response, "127.0.0.1:5555", pool, [] {}};
    out.complete = app_.Serve(ex);
    out.ended = Ended(target, method, cookie);
    return out;
  }

  // The stage that ends a request, from the stage functions themselves.
  web::Stage Ended(const std::string& target, http::verb method, const std::string& cookie) {
    web::HttpRequest request{method, target, 11};
    if (!cookie.empty()) request.set(http::field::cookie, cookie);
    web::HttpResponse response;
    web::Exchange ex{request, response, "127.0.0.1:5555"};
    web::RequestState state(app_, ex);
    const bool done = app_.DecodeTarget(state) || app_.ServeDiagnostics(state) ||
                      app_.ServeStatic(state) || app_.RunFilters(state) || app_.FindRoute(state) ||
                      app_.CheckMethod(state) || app_.CheckRoute(state);
    return done ? state.ended : web::Stage::Call;
  }

  std::filesystem::path root_;
  web::App app_;
};

TEST_F(Stages, EachRequestEndsAtItsStage) {
  const std::string user = LoggedIn();
  using S = web::Stage;
  struct Case {
    http::verb method;
    const char* target;
    bool logged_in;
    S stage;
    unsigned status;
    const char* handler;  // what ran, "" for none
  };
  const Case cases[] = {
      {http::verb::get, "/%zz", false, S::Decode, 400, ""},
      {http::verb::get, "nope", false, S::Decode, 400, ""},
      {http::verb::get, "/app.js", false, S::Static, 200, ""},
      {http::verb::get, "/favicon.ico", false, S::Static, 404, ""},
      {http::verb::get, "/front/page", false, S::Filters, 302, ""},
      {http::verb::get, "/debug/pprof/uptime", false, S::Diagnostics, 302, ""},
      {http::verb::get, "/debug/pprof/uptime", true, S::Diagnostics, 200, ""},
      {http::verb::put, "/front/page", true, S::Lookup, 404, ""},
      {http::verb::get, "/front/nowhere", true, S::Lookup, 404, ""},
      {http::verb::get, "/front/edit/save", true, S::Call, 200, "Page"},
      {http::verb::get, "/front/edit/a/b", true, S::Call, 200, "Edit:a/b"},
      {http::verb::head, "/front/page/", true, S::Call, 200, "Page"},
      {http::verb::post, "/front/denied", true, S::Access, 403, ""},
      {http::verb::get, "/front/throw", true, S::Call, 500, ""},
      // A route that changes data: POST only, after the gate and before the access rules.
      {http::verb::get, "/front/change", false, S::Filters, 302, ""},
      {http::verb::get, "/front/change?x=1", true, S::Method, 405, ""},
      {http::verb::head, "/front/change/", true, S::Method, 405, ""},
      {http::verb::get, "/front/denied/change", true, S::Method, 405, ""},
      {http::verb::post, "/front/denied/change", true, S::Access, 403, ""},
      {http::verb::post, "/front/change", true, S::Call, 200, "Upload"},
  };
  for (const auto& c : cases) {
    Probe::last.clear();
    const auto sent = Run(c.method, c.target, c.logged_in ? user : "");
    EXPECT_EQ(sent.ended, c.stage) << c.target;
    EXPECT_EQ(sent.response.result_int(), c.status) << c.target;
    EXPECT_EQ(Probe::last, c.handler) << c.target;
    EXPECT_EQ(sent.response[http::field::server], "corekit") << c.target;
    EXPECT_EQ(sent.response[http::field::allow], c.stage == S::Method ? "POST" : "") << c.target;
  }
}

TEST_F(Stages, TheHeadDecidesWhatIsReadOfTheBody) {
  const std::string user = LoggedIn();
  const std::string anonymous = app_.sessions().NewId("test");
  app_.sessions().store().Add(anonymous);
  using V = web::HeadVerdict;
  struct Case {
    http::verb method;
    const char* target;
    std::string cookie;
    V verdict;
    unsigned status;  // of the reply made from the head
  };
  const Case cases[] = {
      // Gated routes without a user are answered from the head: the body is never read.
      {http::verb::post, "/front/page", "", V::kAnswered, 302},
      {http::verb::post, "/front/page", "SESSIONID=" + anonymous, V::kAnswered, 302},
      {http::verb::post, "/front/page", "SESSIONID=made-up", V::kAnswered, 302},
      {http::verb::post, "/front/page", user, V::kFullBody, 200},
      {http::verb::post, "/front/denied", user, V::kAnswered, 403},
      // Open routes take the small body of a client without a user.
      {http::verb::post, "/cookies", "", V::kOpenBody, 200},
      {http::verb::post, "/cookies", "SESSIONID=" + anonymous, V::kOpenBody, 200},
      {http::verb::post, "/cookies", user, V::kFullBody, 200},
      {http::verb::get, "/app.js", "", V::kAnswered, 200},
      {http::verb::post, "/nowhere", "", V::kAnswered, 404},
      {http::verb::post, "/%zz", "", V::kAnswered, 400},
  };
  for (const auto& c : cases) {
    Probe::last.clear();
    web::HttpRequest request{c.method, c.target, 11};
    if (!c.cookie.empty()) request.set(http::field::cookie, c.cookie);
    web::HttpResponse response;
    web::Exchange ex{request, response, "127.0.0.1:5555"};
    EXPECT_EQ(app_.Head(ex), c.verdict) << c.target << " " << c.cookie;
    EXPECT_EQ(Probe::last, "") << c.target;  // no handler runs at the head
    if (c.verdict == V::kAnswered) {
      EXPECT_EQ(response.result_int(), c.status) << c.target << " " << c.cookie;
      EXPECT_FALSE(ex.state) << c.target;
    } else {
      ASSERT_TRUE(ex.state) << c.target;
      EXPECT_TRUE(app_.Serve(ex));
      EXPECT_FALSE(Probe::last.empty()) << c.target;
    }
  }
}

TEST_F(Stages, AnOpenPostWithoutACookieMakesNoSessionAtTheHead) {
  const std::size_t sessions = app_.sessions().store().Size();
  web::HttpRequest request{http::verb::post, "/cookies", 11};
  web::HttpResponse response;
  web::Exchange ex{request, response, "127.0.0.1:5555"};
  ASSERT_EQ(app_.Head(ex), web::HeadVerdict::kOpenBody);
  EXPECT_EQ(response.count(http::field::set_cookie), 0u);
  EXPECT_EQ(app_.sessions().store().Size(), sessions);
}

TEST_F(Stages, GatedRequestWithoutSessionGetsACookieThatIsKnownWhenItComesBack) {
  const auto first = Run(http::verb::get, "/front/page");
  ASSERT_EQ(first.response.result_int(), 302u);
  const std::string set(first.response[http::field::set_cookie]);
  ASSERT_EQ(set.rfind("SESSIONID=", 0), 0u);
  const std::string id = set.substr(10, 40);
  EXPECT_TRUE(app_.sessions().store().Exist(id));
  // Still no user: the gate sends it on again, under the same id.
  const auto again = Run(http::verb::get, "/front/page", "SESSIONID=" + id);
  EXPECT_EQ(again.response.result_int(), 302u);
  EXPECT_EQ(std::string(again.response[http::field::set_cookie]).substr(10, 40), id);
}

TEST_F(Stages, PoolRoutesRunOnThePoolAndAFullQueueGets503) {
  const std::string user = LoggedIn();
  FakePool pool;
  auto sent = Run(http::verb::get, "/front/pooled", user, &pool);
  EXPECT_FALSE(sent.complete);
  EXPECT_TRUE(Probe::last.empty());
  ASSERT_EQ(pool.work.size(), 1u);

  // Inline routes never reach the pool.
  sent = Run(http::verb::get, "/front/page", user, &pool);
  EXPECT_TRUE(sent.complete);
  EXPECT_EQ(pool.work.size(), 1u);

  pool.full = true;
  sent = Run(http::verb::get, "/front/pooled", user, &pool);
  EXPECT_TRUE(sent.complete);
  EXPECT_EQ(sent.response.result_int(), 503u);
  EXPECT_EQ(sent.response[http::field::retry_after], "1");
}

TEST_F(Stages, PoolWorkRunsTheHandlerAndFinishesTheExchange) {
  const std::string user = LoggedIn();
  FakePool pool;
  web::HttpRequest request{http::verb::get, "/front/pooled", 11};
  request.set(http::field::cookie, user);
  web::HttpResponse response;
  int finished = 0;
  web::Exchange ex{request, response, "127.0.0.1:1", &pool, [&] { ++finished; }};
  ASSERT_FALSE(app_.Serve(ex));
  ASSERT_EQ(pool.work.size(), 1u);
  pool.work.front()();
  EXPECT_EQ(Probe::last, "Page");
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(response.result_int(), 200u);
}

TEST_F(Stages, AFaultOfAnyKindGetsACleanServerErrorReply) {
  const auto sent = Run(http::verb::get, "/front/throw", LoggedIn());
  EXPECT_EQ(sent.response.result_int(), 500u);
  EXPECT_NE(sent.response.body().find("Server Error"), std::string::npos);
  EXPECT_EQ(sent.response.body().find("partial"), std::string::npos);
  EXPECT_EQ(sent.response[http::field::content_encoding], "");
  EXPECT_EQ(sent.response.count(http::field::set_cookie), 0u);
  EXPECT_EQ(sent.response[http::field::server], "corekit");
  EXPECT_NE(sent.response[http::field::date], "");
}

TEST_F(Stages, ContainedRoutesKeepWhatTheyWrote) {
  const std::string user = LoggedIn();
  auto sent = Run(http::verb::post, "/front/contained", user);
  EXPECT_EQ(sent.response.result_int(), 200u);
  EXPECT_EQ(sent.response.body(), "{\n  \"rep\": true\n}");
  sent = Run(http::verb::get, "/front/silent", user);
  EXPECT_EQ(sent.response.result_int(), 200u);
  EXPECT_EQ(sent.response.body(), "");
}

TEST_F(Stages, StatisticsAreKeyedByRouteNotByRequestText) {
  const std::string user = LoggedIn();
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    Run(http::verb::get, "/missing/" + n);
    Run(http::verb::get, "/front/missing/" + n, user);
    Run(http::verb::get, "/front/edit/" + n, user);
    Run(http::verb::get, "/front/page?x=" + n);
  }
  Run(http::verb::get, "/app.js");
  const auto figures = app_.stats().Snapshot();
  std::vector<std::string> keys;
  for (const auto& [key, f] : figures) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"/front/edit/(.*)", "/front/page", "not found", "static"}));
  EXPECT_EQ(figures.at("not found").count, 100u);
  EXPECT_EQ(figures.at("/front/page").count, 50u);  // the gate's redirects
}

TEST_F(Stages, ANewSessionCookieIsAddedToTheRequestsOthers) {
  Run(http::verb::get, "/cookies", "other=kept; theme=dark");
  EXPECT_EQ(Probe::last, "kept|-|kept|new id");
}

TEST_F(Stages, TheSessionUserIsReadOncePerRequest) {
  const std::string cookie = LoggedIn();
  const std::string id = cookie.substr(cookie.find('=') + 1);
  // The gate has read the user when the route filters run. Each request then stores another
  // user (as a request of the same session beside it could): the handler sees it only if the
  // user is read a second time.
  int requests = 0;
  app_.AddRouteFilter([&](web::Action&, const web::Route& route) {
    if (route.path != "/front/who") return true;
    app_.sessions().store().Set(
        id, "user", common::Value(common::Document{{"name", "op" + std::to_string(++requests)}}));
    return true;
  });
  const auto who = [&] {
    web::HttpRequest request{http::verb::get, "/front/who", 11};
    request.set(http::field::cookie, cookie);
    web::HttpResponse response;
    web::Exchange ex{request, response, "127.0.0.1:5555", nullptr, [] {}};
    EXPECT_TRUE(app_.Serve(ex));
    return Probe::last;
  };
  EXPECT_EQ(who(), "op");
  // The next request reads it again, once: what the previous request stored.
  EXPECT_EQ(who(), "op1");
  EXPECT_EQ(requests, 2);
}

TEST_F(Stages, AnUploadToARefusedRouteIsNeverParsed) {
  // Spilled parts go to the temporary folder: watch a private one for files made or opened
  // there (a file made without a name is only opened).
  const auto spill_dir = root_ / "tmp";
  std::filesystem::create_directories(spill_dir);
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_tmp = saved ? saved : "";
  ::setenv("TMPDIR", spill_dir.c_str(), 1);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, spill_dir.c_str(), IN_CREATE | IN_OPEN), 0);
  const auto created = [&] {
    char buf[4096];
    std::size_t n = 0;
    for (ssize_t r; (r = ::read(watch, buf, sizeof buf)) > 0;) n += static_cast<std::size_t>(r);
    return n > 0;
  };

  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n\r\n" +
      std::string(4096, 'z') + "\r\n--B--\r\n";
  app_.config.max_upload_size = 16;  // any parse spills the part to a file
  struct Case {
    bool logged_in;
    http::verb method;
    const char* target;
    unsigned status;
  };
  // Refused by the gate, refused by the method, then taken.
  const Case cases[] = {{false, http::verb::post, "/front/upload", 302},
                        {true, http::verb::get, "/front/change", 405},
                        {true, http::verb::post, "/front/upload", 200}};
  std::vector<bool> spilled;
  for (const auto& c : cases) {
    web::HttpRequest request{c.method, c.target, 11};
    request.set(http::field::content_type, "multipart/form-data; boundary=B");
    if (c.logged_in) request.set(http::field::cookie, LoggedIn());
    request.body() = body;
    web::HttpResponse response;
    web::Exchange ex{request, response, "127.0.0.1:1"};
    app_.Serve(ex);
    EXPECT_EQ(response.result_int(), c.status) << c.target;
    spilled.push_back(created());
  }
  ::close(watch);
  if (saved) {
    ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(spilled, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(Probe::last, "Upload");
  EXPECT_EQ(Probe::files, 1u);
}

}  // namespace
