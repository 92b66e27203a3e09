// Process diagnostics under /debug/pprof, for logged-in operators:
//   /debug/pprof           index of the views below
//   /debug/pprof/threads   every thread of the process with its name and state
//   /debug/pprof/memory    resident and virtual size, allocator figures, sessions
//   /debug/pprof/fds       open descriptors and what they point at
//   /debug/pprof/uptime    start time and uptime of the process
//   /debug/pprof/routes    requests, errors and latencies per route
//   /debug/pprof/<name>    a view added with AddDiagnosticsView (e.g. health)
// Views are plain text; a request without a logged-in user is sent to "/", and the route filters
// (as for a route of page kDiagnosticsPage) may refuse one with a user.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace web {

class Action;
class MemoryStore;
class RouteStats;

// Adds a plain-text view; call before serving starts (views are read-only afterwards). The text
// of the uptime and routes views is appended when `with_process` is set.
void AddDiagnosticsView(std::string name, std::string title, std::function<std::string()> render,
                        bool with_process = false);

void ServeDiagnostics(Action& action, std::string_view path, const RouteStats& stats,
                      const MemoryStore& sessions);

}  // namespace web
