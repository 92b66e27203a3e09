// The frame's root application: settings, the route table, the request filters and the stages
// through which a request is handled.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
  // Sessions that hold no user (made by cookie-less requests): past this many the least
  // recently used go first.
  std::size_t session_anon_limit = 10'000;
  bool recover_panic = true;
  bool profiler = false;
  bool enable_gzip = true;
  // Served over HTTPS (behind a balancer that ends TLS, say): cookies carry Secure.
  bool secure_cookies = false;
  std::vector<std::string> static_extensions_to_gzip{".css", ".js"};
};

// A request filter: false means it wrote its own reply and handling ends.
using Filter = std::function<bool(Action&)>;

struct Route;
// A filter run once the route is known, before its handler: false means it wrote its own reply.
using RouteFilter = std::function<bool(Action&, const Route&)>;

// How a route runs. Pool (the default): on the handler pool, for handlers that wait on a store, a
// node or a mail service. Inline: on the connection's socket thread, for handlers that only read
// the session or memory, or render a page. Contained: a fault ends the handler and the reply is
// whatever it wrote before (an empty 200 when nothing); otherwise a fault is answered 500.
// PostOnly: the route changes data, so any other method (a link, an image, a cross-site
// navigation, which carry the session cookie) gets 405 with "Allow: POST" and never reaches the
// form or the handler.
enum RouteFlags : unsigned {
  kPool = 0,
  kInline = 1u << 0,
  kContained = 1u << 1,
  kPostOnly = 1u << 2,
};
constexpr RouteFlags operator|(RouteFlags a, RouteFlags b) {
  return static_cast<RouteFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

// The handler of a declaration, and its name: WEB_HANDLER(Front::Login) gives "Front::Login"
// and &Front::Login; the route keeps the name after the last "::".
#define WEB_HANDLER(member) #member, &member

// One route of an action type: the path, the handler, the page the route belongs to (what
// route filters such as access rules decide by; empty: none) and how it runs. Pattern routes
// take their groups as arguments.
template <class A>
struct RouteDecl {
  std::string path;
  std::string handler;
  void (A::*plain)() = nullptr;
  void (A::*with_args)(const std::vector<std::string>&) = nullptr;
  std::string page;
  RouteFlags flags = kPool;

  RouteDecl(std::string p, std::string_view h, void (A::*f)(), std::string pg = {},
            RouteFlags fl = kPool)
      : path(std::move(p)), handler(ShortName(h)), plain(f), page(std::move(pg)), flags(fl) {}
  RouteDecl(std::string p, std::string_view h, void (A::*f)(const std::vector<std::string>&),
            std::string pg = {}, RouteFlags fl = kPool)
      : path(std::move(p)), handler(ShortName(h)), with_args(f), page(std::move(pg)), flags(fl) {}

 private:
  static std::string ShortName(std::string_view name) {
    const auto colon = name.rfind("::");
    return std::string(colon == std::string_view::npos ? name : name.substr(colon + 2));
  }
};

struct Route {
  std::string path;
  std::string action_type;
  std::string handler;
  std::string page;
  RouteFlags flags = kPool;
  std::function<void(RequestState&)> call;
  std::unique_ptr<RE2> pattern;  // pattern routes only

  bool Inline() const { return (flags & kInline) != 0; }
  bool Contained() const { return (flags & kContained) != 0; }
  bool PostOnly() const { return (flags & kPostOnly) != 0; }
};

// The page of the process diagnostics under /debug/pprof, as route filters see them.
inline constexpr std::string_view kDiagnosticsPage = "/debug/pprof";

// Keys of the per-route statistics besides the route paths.
inline constexpr std::string_view kStaticKey = "static";
inline constexpr std::string_view kNotFoundKey = "not found";

class App : public RequestEnv {
 public:
  App();

  AppConfig config;

  void AddFilter(Filter f) { filters_.push_back(std::move(f)); }
  // Route filters also guard the diagnostics, as a route of page kDiagnosticsPage, once the
  // request's session holds a user.
  void AddRouteFilter(RouteFilter f) { route_filters_.push_back(std::move(f)); }

  // Registers the routes of an action type, in declaration order. Every route is looked up for
  // GET and POST (HEAD as GET); a kPostOnly route answers anything but POST with 405.
  template <class A>
  void AddAction(std::string_view action_type, const std::vector<RouteDecl<A>>& decls) {
    for (const auto& d : decls) {
      auto call = [plain = d.plain, with_args = d.with_args](RequestState& state) {
        A action(state);
        if (plain) {
          (action.*plain)();
        } else {
          (action.*with_args)(state.args);
        }
      };
      AddRoute(d.path, std::string(action_type), d.handler, d.page, d.flags, std::move(call));
    }
  }

  // Sessions are made when serving starts, with the lifetime then in force; StopSessions ends
  // their sweeper.
  void StartSessions();
  void StopSessions();
  Manager& sessions() { return *sessions_; }

  // The head step of the frame's Handler: the stages that need no body, up to the route
  // filters. Either one of them answered, or the body is to be read: within the full limit when
  // the session holds a user, else within the small open limit. The request's state goes along
  // to Serve in `exchange.state`.
  HeadVerdict Head(Exchange& exchange);
  // The serve step: the form and the handler (after Head; when Head did not run, it runs first).
  // True when the reply is complete on return, false when the handler runs on
  // `exchange.offload`.
  bool Serve(Exchange& exchange);
  // Both steps, as the server's handler.
  Handler AsHandler();

  // What the route table holds (for diagnostics and tests).
  const std::vector<const Route*> Routes() const;
  const Route* Lookup(std::string_view path, std::vector<std::string>& args) const;

  RouteStats& stats() { return stats_; }
  StaticCache& static_cache() { return static_cache_; }

  // RequestEnv.
  Manager& Sessions() override { return *sessions_; }
  const std::filesystem::path& TemplateDir() const override { return config.template_dir; }
  bool GzipPages() const override { return config.enable_gzip; }
  bool SecureCookies() const override { return config.secure_cookies; }
  // The error page (status, message): "_error.html" of the template folder when present.
  void WriteError(HttpResponse& response, int status, std::string_view message) override;

  // The stages of a request, in order. Each returns true when it completed the reply (and sets
  // state.ended to itself); the next runs only when it did not.
  bool DecodeTarget(RequestState& state);
  bool ServeDiagnostics(RequestState& state);
  bool ServeStatic(RequestState& state);
  bool RunFilters(RequestState& state);
  bool FindRoute(RequestState& state);
  bool CheckMethod(RequestState& state);
  bool CheckRoute(RequestState& state);
  // Parses the form and calls the handler; its fault is contained as the route says.
  void CallHandler(RequestState& state);
  // The reply when the handler pool's queue is full: 503 with Retry-After.
  void RefuseBusy(RequestState& state);
  // Statistics and the frame log of a finished request.
  void Record(RequestState& state, std::chrono::steady_clock::time_point started);

 private:
  void AddRoute(std::string path, std::string action_type, std::string handler, std::string page,
                RouteFlags flags, std::function<void(RequestState&)> call);
  bool PassRouteFilters(Action& action, const Route& route);
  void WriteCrash(RequestState& state, std::string_view what, const std::string& trace);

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
