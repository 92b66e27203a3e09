#include "web/app.hpp"

#include <ctime>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <boost/stacktrace.hpp>

#include "common/codec.hpp"
#include "common/fault.hpp"
#include "common/log.hpp"
#include "web/diagnostics.hpp"
#include "web/error_page.hpp"
#include "web/frame_log.hpp"
#include "web/gate.hpp"
#include "web/session.hpp"

namespace web {

App::App() {
  diagnostics_route_.path = std::string(kDiagnosticsPage);
  diagnostics_route_.page = std::string(kDiagnosticsPage);
  diagnostics_route_.flags = kInline;
}

App& RootApp() {
  static App app;
  return app;
}

void App::StartSessions() {
  auto lifetime = std::chrono::seconds(30 * 60);
  if (config.session_timeout > std::chrono::seconds(1)) lifetime = config.session_timeout;
  sessions_ = std::make_unique<Manager>(lifetime);
  sessions_->store().SetAnonymousLimit(config.session_anon_limit);
  sessions_->store().Run();
}

void App::StopSessions() {
  if (sessions_) sessions_->store().Stop();
}

namespace {

bool NeedsNoEscaping(std::string_view path) {
  // Characters that a regular expression would have to escape.
  return path.find_first_of(R"(\.+*?()|[]{}^$)") == std::string_view::npos;
}

std::string TrimTrailingSlash(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path.empty() ? "/" : std::string(path);
}

// "Mon, 02 Jan 2006 15:04:05 CST" in local time; the zone UTC is written GMT. Made once a second.
std::string LocalDateHeader() {
  thread_local std::time_t made_at = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now == made_at) return text;
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[80];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %Z", &tm);
  std::string s(buf);
  if (s.size() > 4 && s.compare(s.size() - 4, 4, " UTC") == 0) s.replace(s.size() - 3, 3, "GMT");
  made_at = now;
  text = std::move(s);
  return text;
}

bool IsGetOrHead(http::verb method) {
  return method == http::verb::get || method == http::verb::head;
}

// What a page may load: scripts only from the site's own files (no inline script, handler
// attribute or javascript: URL runs), styles from its files and style attributes (stored bodies
// and the table plugin write them), no plugins, no framing by any page, no foreign base URL.
constexpr std::string_view kContentSecurityPolicy =
    "script-src 'self'; style-src 'self' 'unsafe-inline'; object-src 'none'; "
    "frame-ancestors 'none'; base-uri 'self'";

// The headers every reply of the frame starts with. Browsers take a reply as what its
// Content-Type says, and tell other sites no more than our origin.
void SetFrameHeaders(HttpResponse& response) {
  response.set(http::field::server, "corekit");
  response.set(http::field::date, LocalDateHeader());
  response.set("Content-Security-Policy", kContentSecurityPolicy);
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "same-origin");
}

std::string Trace(std::string_view what, const boost::stacktrace::stacktrace& stack) {
  std::string trace = fmt::format("Handler crashed with error: {}", what);
  for (const auto& frame : stack) {
    std::string file = frame.source_file();
    if (file.empty()) file = frame.name();
    trace += fmt::format("\n{} {}", file, frame.source_line());
  }
  return trace;
}

}  // namespace

void App::AddRoute(std::string path, std::string action_type, std::string handler, std::string page,
                   RouteFlags flags, std::function<void(RequestState&)> call) {
  path = TrimTrailingSlash(path);
  auto route = std::make_unique<Route>();
  route->path = path;
  route->action_type = std::move(action_type);
  route->handler = std::move(handler);
  route->page = std::move(page);
  route->flags = flags;
  route->call = std::move(call);
  if (NeedsNoEscaping(path)) {
    order_.push_back(route.get());
    exact_[path] = std::move(route);
    return;
  }
  route->pattern = std::make_unique<RE2>(path);
  if (!route->pattern->ok()) {
    FrameLog(Level::Error,
             fmt::format("Error in route regex \"{}\": {}", path, route->pattern->error()));
    return;
  }
  order_.push_back(route.get());
  patterns_.push_back(std::move(route));
}

const std::vector<const Route*> App::Routes() const {
  return order_;
}

const Route* App::Lookup(std::string_view path, std::vector<std::string>& args) const {
  args.clear();
  if (const auto it = exact_.find(path); it != exact_.end()) return it->second.get();
  for (const auto& route : patterns_) {
    const int groups = route->pattern->NumberOfCapturingGroups();
    std::vector<re2::StringPiece> match(static_cast<std::size_t>(groups) + 1);
    // The leftmost match must cover the whole path.
    if (!route->pattern->Match(path, 0, path.size(), RE2::UNANCHORED, match.data(),
                               static_cast<int>(match.size()))) {
      continue;
    }
    if (match[0].data() != path.data() || match[0].size() != path.size()) continue;
    for (int g = 1; g <= groups; ++g) args.emplace_back(match[static_cast<std::size_t>(g)]);
    return route.get();
  }
  return nullptr;
}

void App::WriteError(HttpResponse& response, int status, std::string_view message) {
  std::call_once(error_page_once_, [this] {
    std::ifstream in(config.template_dir / "_error.html", std::ios::binary);
    if (in) {
      error_page_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  });
  response.result(static_cast<unsigned>(status));
  response.set(http::field::content_type, "text/html; charset=utf-8");
  response.body() =
      FillErrorPage(error_page_.empty() ? BuiltInErrorPage() : error_page_, status, message);
}

bool App::PassRouteFilters(Action& action, const Route& route) {
  for (const auto& filter : route_filters_) {
    if (!filter(action, route)) return false;
  }
  return true;
}

// Stage: the target's path, percent-decoded; a path that does not decode or does not start
// with "/" is answered 400.
bool App::DecodeTarget(RequestState& state) {
  const std::string_view target = state.exchange.request.target();
  const std::size_t q = target.find('?');
  auto decoded = common::PercentDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) state.query = std::string(target.substr(q + 1));
  if (decoded && !decoded->empty() && decoded->front() == '/') {
    state.path = std::move(*decoded);
    return false;
  }
  HttpResponse& response = state.exchange.response;
  response.result(http::status::bad_request);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "400 Bad Request";
  state.ended = Stage::Decode;
  return true;
}

// Stage: the process diagnostics, outside the routes, behind the same test as the gate.
bool App::ServeDiagnostics(RequestState& state) {
  if (!config.profiler || !state.path.starts_with(kDiagnosticsPage)) return false;
  state.ended = Stage::Diagnostics;
  Action action(state);
  if (HasSessionUser(action) && !PassRouteFilters(action, diagnostics_route_)) return true;
  web::ServeDiagnostics(action, state.path, stats_, sessions_->store());
  return true;
}

// Stage: static files for GET and HEAD; "/favicon.ico" never goes further.
bool App::ServeStatic(RequestState& state) {
  const HttpRequest& request = state.exchange.request;
  if (!IsGetOrHead(request.method())) return false;
  if (const auto file = ResolveStatic(config.static_dir, state.path)) {
    ServeFile(*file, request, state.exchange.response, config.static_extensions_to_gzip,
              static_cache_, &state.exchange.shared_body, &state.exchange.shared_body_file);
    state.ended = Stage::Static;
    return true;
  }
  if (state.path == "/favicon.ico") {
    WriteError(state.exchange.response, 404, "Page not found");
    state.ended = Stage::Static;
    return true;
  }
  return false;
}

// Stage: the request filters (the login gate first); a refusal has written its reply.
bool App::RunFilters(RequestState& state) {
  Action action(state);
  for (const auto& filter : filters_) {
    if (!filter(action)) {
      state.ended = Stage::Filters;
      return true;
    }
  }
  return false;
}

// Stage: the route of the path (trailing "/" removed; HEAD looked up as GET). No route: an
// index page under the path for GET and HEAD, else 404.
bool App::FindRoute(RequestState& state) {
  const auto method = state.exchange.request.method();
  const bool get_or_head = IsGetOrHead(method);
  if (get_or_head || method == http::verb::post) {
    state.route = Lookup(TrimTrailingSlash(state.path), state.args);
  }
  if (state.route) return false;
  state.ended = Stage::Lookup;
  if (get_or_head) {
    for (const char* index : {"index.html", "index.htm"}) {
      const std::string candidate =
          (state.path.back() == '/' ? state.path : state.path + "/") + index;
      if (const auto file = ResolveStatic(config.static_dir, candidate)) {
        ServeFile(*file, state.exchange.request, state.exchange.response,
                  config.static_extensions_to_gzip, static_cache_, &state.exchange.shared_body,
                  &state.exchange.shared_body_file);
        return true;
      }
    }
  }
  WriteError(state.exchange.response, 404, "Page not found");
  return true;
}

// Stage: a route that changes data takes POST only. Anything else is answered here, before the
// access rules, the form or the handler: 405 with the method it does take.
bool App::CheckMethod(RequestState& state) {
  if (!state.route->PostOnly() || state.exchange.request.method() == http::verb::post) return false;
  state.ended = Stage::Method;
  HttpResponse& response = state.exchange.response;
  WriteError(response, 405, "Method Not Allowed");
  response.set(http::field::allow, "POST");
  return true;
}

// Stage: the route filters (access rules) of the matched route.
bool App::CheckRoute(RequestState& state) {
  Action action(state);
  if (PassRouteFilters(action, *state.route)) return false;
  state.ended = Stage::Access;
  return true;
}

void App::WriteCrash(RequestState& state, std::string_view what, const std::string& trace) {
  FrameLog(Level::Error, trace);
  // A clean reply: nothing the handler set (a Content-Encoding, a cookie) may describe it.
  HttpResponse& response = state.exchange.response;
  response = HttpResponse{http::status::internal_server_error, response.version()};
  SetFrameHeaders(response);
  WriteError(response, 500,
             config.mode == 1 ? fmt::format("<pre>handler error: {}</pre>", what) : "Server Error");
  state.status_code = 500;
}

// Stage: the form (only now: an upload to a refused route is never parsed nor spilled), then
// the handler. A fault in a contained route leaves what the handler wrote; any other is
// answered 500 with the error page.
void App::CallHandler(RequestState& state) {
  state.ended = Stage::Call;
  const HttpRequest& request = state.exchange.request;
  const auto method = request.method();
  const std::string_view content_type = request[http::field::content_type];
  // Urlencoded bodies count for POST, PUT and PATCH only.
  const bool multipart = content_type.find("multipart/form-data") != std::string_view::npos;
  const bool body_form = method == http::verb::post || method == http::verb::put ||
                         method == http::verb::patch || multipart;
  const Route& route = *state.route;
  const auto contain = [&](std::string_view what, const boost::stacktrace::stacktrace* stack) {
    if (route.Contained()) {
      common::ReportFault(what, stack);
      return;
    }
    WriteCrash(state, what, Trace(what, stack ? *stack : boost::stacktrace::stacktrace()));
  };
  try {
    static const BodySpool kNoBody;
    const BodySpool& body = body_form ? request.body() : kNoBody;
    // A body that was held in memory keeps its small file parts there; the parts of one that
    // went to a file go to files of their own, so the whole body is never in memory.
    state.form = ParseRequestForm(state.query, content_type, body,
                                  body.in_memory() ? config.max_upload_size : 0);
    route.call(state);
  } catch (const common::Fault& f) {
    if (!config.recover_panic) throw;
    contain(f.what(), &f.stack());
  } catch (const std::exception& e) {
    if (!config.recover_panic) throw;
    contain(e.what(), nullptr);
  } catch (...) {
    if (!config.recover_panic) throw;
    contain("unknown fault", nullptr);
  }
}

void App::RefuseBusy(RequestState& state) {
  state.ended = Stage::Queue;
  HttpResponse& response = state.exchange.response;
  WriteError(response, 503, "Server Busy");
  response.set(http::field::retry_after, "1");
}

void App::Record(RequestState& state, std::chrono::steady_clock::time_point started) {
  const HttpResponse& response = state.exchange.response;
  const int status =
      state.status_code != 0 ? state.status_code : static_cast<int>(response.result_int());
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  // Keys come from the route table, never from the request, so their number stays bounded.
  std::string_view key = kNotFoundKey;
  if (state.route) {
    key = state.route->path;
  } else if (state.ended == Stage::Static) {
    key = kStaticKey;
  } else if (state.ended == Stage::Diagnostics) {
    key = kDiagnosticsPage;
  } else if (state.ended == Stage::Filters) {
    std::vector<std::string> args;
    if (const Route* route = Lookup(TrimTrailingSlash(state.path), args)) key = route->path;
  }
  stats_.Record(key, static_cast<int>(response.result_int()), took);
  const Level level = (status < 200 || status >= 400) ? Level::Error : Level::Info;
  if (FrameLogEnabled(level)) {
    const std::string_view target = state.exchange.request.target();
    FrameLog(level, fmt::format("[root] {} {} {}",
                                std::string_view(state.exchange.request.method_string()), status,
                                target.substr(0, target.find('?'))));
  }
}

HeadVerdict App::Head(Exchange& exchange) {
  exchange.response.result(http::status::ok);
  SetFrameHeaders(exchange.response);
  auto held = std::make_shared<RequestState>(*this, exchange);
  RequestState& state = *held;

  // The stages before the handler never leave the socket thread.
  bool done = DecodeTarget(state) || ServeDiagnostics(state) || ServeStatic(state);
  if (!done) {
    // Pages unless the handler says otherwise.
    exchange.response.set(http::field::content_type, "text/html; charset=utf-8");
    done = RunFilters(state) || FindRoute(state) || CheckMethod(state) || CheckRoute(state);
  }
  if (done) {
    Record(state, state.started);
    return HeadVerdict::kAnswered;
  }
  // Asking a request without a session cookie makes no session for it.
  Action action(state);
  const bool user = action.Cookie(kSessionCookie) && HasSessionUser(action);
  exchange.state = std::move(held);
  return user ? HeadVerdict::kFullBody : HeadVerdict::kOpenBody;
}

bool App::Serve(Exchange& exchange) {
  if (!exchange.state && Head(exchange) == HeadVerdict::kAnswered) return true;
  auto held = std::move(exchange.state);
  RequestState& state = *held;
  const auto started = state.started;
  if (state.route->Inline() || !exchange.offload) {
    CallHandler(state);
    Record(state, started);
    return true;
  }

  // The handler waits on a store: it runs on the pool, and the state moves along.
  const bool queued = exchange.offload->Submit([this, held, started] {
    // Whatever happens below, the server is told to write the reply.
    struct Finish {
      Exchange& exchange;
      ~Finish() {
        if (exchange.finish) exchange.finish();
      }
    } finish{held->exchange};
    CallHandler(*held);
    Record(*held, started);
  });
  if (queued) return false;
  RefuseBusy(*held);
  Record(*held, started);
  return true;
}

Handler App::AsHandler() {
  return Handler([this](Exchange& exchange) { return Head(exchange); },
                 [this](Exchange& exchange) { return Serve(exchange); });
}

}  // namespace web
