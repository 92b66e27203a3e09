#include <gtest/gtest.h>

#include "web/app.hpp"
#include "web/gate.hpp"

namespace {

namespace http = web::http;

struct Pages : web::Action {
  using web::Action::Action;
  static inline int runs = 0;
  void Run() { ++runs; }
};

// Route filters see the route's declared page after the gate and before the handler; a refusal
// keeps the handler from running and its status is the reply's.
class RouteFilters : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.config.session_timeout = std::chrono::hours(1);
    app_.config.profiler = true;
    app_.AddFilter(web::LoginGate);
    app_.AddRouteFilter([this](web::Action& action, const web::Route& route) {
      seen_.push_back(route.page);
      if (route.page != "/front/denied") return true;
      action.SetStatus(403);
      action.Write("no");
      return false;
    });
    app_.AddAction<Pages>("Pages", {
                                       {"/front/open", "Run", &Pages::Run},
                                       {"/front/paged/(.*)", "Run", &Pages::Run, "/front/paged"},
                                       {"/front/denied", "Run", &Pages::Run, "/front/denied"},
                                   });
    app_.StartSessions();
    Pages::runs = 0;
  }

  web::HttpResponse Get(const std::string& target, bool logged_in = true) {
    web::HttpRequest request{http::verb::get, target, 11};
    if (logged_in) {
      const std::string id = app_.sessions().NewId("t");
      app_.sessions().store().Set(id, "user", common::Value(common::Document{{"name", "op"}}));
      request.set(http::field::cookie, "SESSIONID=" + id);
    }
    web::HttpResponse response;
    web::Exchange ex{request, response, "127.0.0.1:1"};
    app_.Serve(ex);
    return response;
  }

  web::App app_;
  std::vector<std::string> seen_;
};

TEST_F(RouteFilters, SeeThePageOfTheRoute) {
  EXPECT_EQ(Get("/front/open").result_int(), 200u);
  EXPECT_EQ(Get("/front/paged/x/y").result_int(), 200u);
  EXPECT_EQ(Pages::runs, 2);
  EXPECT_EQ(seen_, (std::vector<std::string>{"", "/front/paged"}));
}

TEST_F(RouteFilters, RefusalEndsHandling) {
  const auto r = Get("/front/denied");
  EXPECT_EQ(r.result_int(), 403u);
  EXPECT_EQ(r.body(), "no");
  EXPECT_EQ(Pages::runs, 0);
}

TEST_F(RouteFilters, RunOnlyAfterTheGateAndForRoutes) {
  EXPECT_EQ(Get("/front/denied", false).result_int(), 302u);
  EXPECT_EQ(Get("/front/nowhere").result_int(), 404u);
  EXPECT_TRUE(seen_.empty());
}

TEST_F(RouteFilters, GuardTheDiagnosticsOfALoggedInUser) {
  EXPECT_EQ(Get("/debug/pprof/uptime").result_int(), 200u);
  EXPECT_EQ(seen_, (std::vector<std::string>{std::string(web::kDiagnosticsPage)}));
  seen_.clear();
  EXPECT_EQ(Get("/debug/pprof/uptime", false).result_int(), 302u);
  EXPECT_TRUE(seen_.empty());
}

}  // namespace
