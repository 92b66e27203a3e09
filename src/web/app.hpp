// The frame's root application: settings, the route table, the request filters and the order in
// which a request is handled.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "web/action.hpp"
#include "web/http.hpp"
#include "web/session.hpp"
#include "web/static_files.hpp"
#include "web/stats.hpp"

namespace web {

struct AppConfig {
  int mode = 2;  // 1 development, 2 production
  std::filesystem::path static_dir = "static";
  std::filesystem::path template_dir = "templates";
  std::size_t max_upload_size = 10 * 1024 * 1024;
  std::chrono::seconds session_timeout{0};  // applied to the manager when above one second
  bool recover_panic = true;
  bool profiler = false;
  bool enable_gzip = true;
  std::vector<std::string> static_extensions_to_gzip{".css", ".js"};
};

// A request filter: false means it wrote its own reply and handling ends.
using Filter = std::function<bool(Action&)>;

struct Route;
// A filter run once the route is known, before its handler: false means it wrote its own reply.
using RouteFilter = std::function<bool(Action&, const Route&)>;

// One handler declaration of an action type: a path, the member that serves it and the page the
// route belongs to (what route filters such as access rules decide by; empty: none). Pattern
// routes take their groups as arguments.
template <class A>
struct RouteDecl {
  std::string path;
  std::string handler;
  void (A::*plain)() = nullptr;
  void (A::*with_args)(const std::vector<std::string>&) = nullptr;
  std::string page;

  RouteDecl(std::string p, std::string h, void (A::*f)(), std::string pg = {})
      : path(std::move(p)), handler(std::move(h)), plain(f), page(std::move(pg)) {}
  RouteDecl(std::string p, std::string h, void (A::*f)(const std::vector<std::string>&),
            std::string pg = {})
      : path(std::move(p)), handler(std::move(h)), with_args(f), page(std::move(pg)) {}
};

struct Route {
  std::string path;
  std::string action_type;
  std::string handler;
  std::string page;
  std::function<void(RequestState&, const std::vector<std::string>&)> call;
  std::unique_ptr<RE2> pattern;  // pattern routes only
};

// The page of the process diagnostics under /debug/pprof, as route filters see them.
inline constexpr std::string_view kDiagnosticsPage = "/debug/pprof";

class App {
 public:
  App();

  AppConfig config;
  common::Document vars;  // template variables every request starts with

  void AddFilter(Filter f) { filters_.push_back(std::move(f)); }
  // Route filters also guard the diagnostics, as a route of page kDiagnosticsPage, once the
  // request's session holds a user.
  void AddRouteFilter(RouteFilter f) { route_filters_.push_back(std::move(f)); }

  // Registers the routes of an action type, in declaration order. Every route accepts GET and
  // POST (HEAD is looked up as GET).
  template <class A>
  void AddAction(std::string_view action_type, const std::vector<RouteDecl<A>>& decls) {
    for (const auto& d : decls) {
      auto call = [plain = d.plain, with_args = d.with_args](RequestState& state,
                                                             const std::vector<std::string>& args) {
        A action(state);
        if (plain) {
          (action.*plain)();
        } else {
          (action.*with_args)(args);
        }
      };
      AddRoute(d.path, std::string(action_type), d.handler, d.page, std::move(call));
    }
  }

  // Sessions are made when serving starts, with the lifetime then in force.
  void StartSessions();
  Manager& sessions() { return *sessions_; }

  // The frame's whole handling of one request.
  void Serve(Exchange& exchange);

  // What the route table holds (for diagnostics and tests).
  const std::vector<const Route*> Routes() const;
  const Route* Lookup(std::string_view path, std::vector<std::string>& args) const;

  RouteStats& stats() { return stats_; }
  StaticCache& static_cache() { return static_cache_; }

  // The error page (status, message): "_error.html" of the template folder when present.
  void WriteError(HttpResponse& response, int status, std::string_view message);

 private:
  void AddRoute(std::string path, std::string action_type, std::string handler, std::string page,
                std::function<void(RequestState&, const std::vector<std::string>&)> call);
  void Handle(Exchange& exchange, int& status_for_log);
  bool PassRouteFilters(Action& action, const Route& route, int& status_for_log);

  std::vector<Filter> filters_;
  std::vector<RouteFilter> route_filters_;
  Route diagnostics_route_;
  std::map<std::string, std::unique_ptr<Route>, std::less<>> exact_;
  std::vector<std::unique_ptr<Route>> patterns_;
  std::vector<const Route*> order_;
  std::unique_ptr<Manager> sessions_;
  RouteStats stats_;
  StaticCache static_cache_;
  std::once_flag error_page_once_;
  std::string error_page_;  // "_error.html", read once
};

// The single application of the process.
App& RootApp();

}  // namespace web
