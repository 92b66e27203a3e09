#include "web/app.hpp"

#include <ctime>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <boost/stacktrace.hpp>

#include "common/codec.hpp"
#include "common/log.hpp"
#include "web/diagnostics.hpp"
#include "web/error_page.hpp"
#include "web/frame_log.hpp"
#include "web/gate.hpp"

namespace web {

App::App() {
  diagnostics_route_.path = std::string(kDiagnosticsPage);
  diagnostics_route_.page = std::string(kDiagnosticsPage);
}

App& RootApp() {
  static App app;
  return app;
}

void App::StartSessions() {
  auto lifetime = std::chrono::seconds(30 * 60);
  if (config.session_timeout > std::chrono::seconds(1)) lifetime = config.session_timeout;
  sessions_ = std::make_unique<Manager>(lifetime);
  sessions_->store().Run();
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

// "Mon, 02 Jan 2006 15:04:05 CST" in local time; the zone UTC is written GMT.
std::string LocalDateHeader() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[80];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %Z", &tm);
  std::string s(buf);
  if (s.size() > 4 && s.compare(s.size() - 4, 4, " UTC") == 0) s.replace(s.size() - 3, 3, "GMT");
  return s;
}

}  // namespace

void App::AddRoute(std::string path, std::string action_type, std::string handler, std::string page,
                   std::function<void(RequestState&, const std::vector<std::string>&)> call) {
  path = TrimTrailingSlash(path);
  auto route = std::make_unique<Route>();
  route->path = path;
  route->action_type = std::move(action_type);
  route->handler = std::move(handler);
  route->page = std::move(page);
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

bool App::PassRouteFilters(Action& action, const Route& route, int& status_for_log) {
  for (const auto& filter : route_filters_) {
    if (!filter(action, route)) {
      status_for_log = static_cast<int>(action.Response().result_int());
      return false;
    }
  }
  return true;
}

void App::Serve(Exchange& exchange) {
  const auto started = std::chrono::steady_clock::now();
  int status = 0;
  Handle(exchange, status);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  const int logged = status == 0 ? 200 : status;
  const std::string path(exchange.request.target().substr(0, exchange.request.target().find('?')));
  const std::string method(exchange.request.method_string());
  stats_.Record(method + " " + path, static_cast<int>(exchange.response.result_int()), took);
  const Level level = (logged < 200 || logged >= 400) ? Level::Error : Level::Info;
  if (FrameLogEnabled(level)) {
    FrameLog(level, fmt::format("[root] {} {} {}", method, logged, path));
  }
}

void App::Handle(Exchange& exchange, int& status_for_log) {
  HttpRequest& request = exchange.request;
  HttpResponse& response = exchange.response;
  response.result(http::status::ok);

  const std::string_view target = request.target();
  const std::size_t q = target.find('?');
  const auto decoded = common::PercentDecode(target.substr(0, q), false);
  if (!decoded || decoded->empty() || decoded->front() != '/') {
    response.result(http::status::bad_request);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "400 Bad Request";
    status_for_log = 400;
    return;
  }
  const std::string& path = *decoded;
  const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
  const auto method = request.method();
  const bool get_or_head = method == http::verb::get || method == http::verb::head;

  // 0. Diagnostics, outside the frame, behind the same test as the gate.
  if (config.profiler && path.rfind("/debug/pprof", 0) == 0) {
    RequestState state{*this, exchange, path, Form{}, {}, 0, false};
    Action action(state);
    if (HasSessionUser(action) && !PassRouteFilters(action, diagnostics_route_, status_for_log)) {
      return;
    }
    ServeDiagnostics(action, path);
    status_for_log = static_cast<int>(response.result_int());
    return;
  }

  // 1. Form. Urlencoded bodies count for POST, PUT and PATCH only.
  const std::string_view content_type = request[http::field::content_type];
  const bool body_form = method == http::verb::post || method == http::verb::put ||
                         method == http::verb::patch ||
                         content_type.find("multipart/form-data") != std::string_view::npos;
  RequestState state{
      *this,
      exchange,
      path,
      ParseRequestForm(query, content_type, body_form ? std::string_view(request.body()) : "",
                       config.max_upload_size, std::filesystem::temp_directory_path()),
      {},
      0,
      false};

  // 2. Headers of every reply.
  response.set(http::field::server, "corekit");
  response.set(http::field::date, LocalDateHeader());

  // 3. Static files.
  if (get_or_head) {
    if (const auto file = ResolveStatic(config.static_dir, path)) {
      ServeFile(*file, request, response, config.static_extensions_to_gzip, static_cache_);
      status_for_log = 200;
      return;
    }
    if (path == "/favicon.ico") {
      WriteError(response, 404, "Page not found");
      status_for_log = 404;
      return;
    }
  }

  // 4. Pages unless the handler says otherwise.
  response.set(http::field::content_type, "text/html; charset=utf-8");

  // 5. Filters.
  Action filter_action(state);
  for (const auto& filter : filters_) {
    if (!filter(filter_action)) {
      status_for_log = static_cast<int>(response.result_int());
      return;
    }
  }

  // 6. Lookup.
  const Route* route = nullptr;
  std::vector<std::string> args;
  if (get_or_head || method == http::verb::post) route = Lookup(TrimTrailingSlash(path), args);

  // 7. Call.
  if (route) {
    if (!PassRouteFilters(filter_action, *route, status_for_log)) return;
    try {
      route->call(state, args);
    } catch (const std::exception& e) {
      if (!config.recover_panic) throw;
      const boost::stacktrace::stacktrace here;
      const auto* fault = dynamic_cast<const common::Fault*>(&e);
      std::string trace = fmt::format("Handler crashed with error: {}", e.what());
      for (const auto& frame : fault ? fault->stack() : here) {
        std::string file = frame.source_file();
        if (file.empty()) file = frame.name();
        trace += fmt::format("\n{} {}", file, frame.source_line());
      }
      FrameLog(Level::Error, trace);
      response.body().clear();
      WriteError(response, 500,
                 config.mode == 1 ? fmt::format("<pre>handler error: {}</pre>", e.what())
                                  : "Server Error");
      status_for_log = 500;
      return;
    }
    status_for_log =
        state.status_code != 0 ? state.status_code : static_cast<int>(response.result_int());
    return;
  }

  // 8. No route: an index page under the path, else 404.
  if (get_or_head) {
    for (const char* index : {"index.html", "index.htm"}) {
      const std::string candidate = (path.back() == '/' ? path : path + "/") + index;
      if (const auto file = ResolveStatic(config.static_dir, candidate)) {
        ServeFile(*file, request, response, config.static_extensions_to_gzip, static_cache_);
        status_for_log = 200;
        return;
      }
    }
  }
  WriteError(response, 404, "Page not found");
  status_for_log = 404;
}

}  // namespace web
