/*
 * Answers requests under /debug/pprof with reports about the running process, drawn from /proc,
 * the glibc allocator, the session store and the route counters. ServeDiagnostics turns away
 * requests without a session user, cuts the view name out of the path, and calls the matching
 * report builder or an added view's render function. Added views sit in one unlocked list, so they
 * must be registered before requests are served.
 */
#include "web/diagnostics.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "common/dates.hpp"
#include "web/action.hpp"
#include "web/gate.hpp"
#include "web/session.hpp"
#include "web/stats.hpp"

namespace web {

namespace {

// Uptime is measured on the steady clock, which changes to the system time do not affect; the Unix
// time beside it only serves to print the start date.
const auto kStarted = std::chrono::steady_clock::now();
const std::int64_t kStartedUnix = common::NowUnix();

std::string ReadFile(const std::filesystem::path& p) {
  // A file that cannot be opened reads as an empty string, so a thread that ends during the
  // listing leaves blanks, not an error.
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string StatusLine(const std::string& status, std::string_view key) {
  const std::size_t at = status.find(std::string(key) + ":");
  if (at == std::string::npos) return "";
  // If the line is the last and has no newline, end is npos and substr takes the rest.
  const std::size_t end = status.find('\n', at);
  return status.substr(at, end - at);
}

std::string Threads() {
  std::string out;
  int n = 0;
  std::error_code ec;
  // With an error code given, a directory that cannot be opened yields an empty loop.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ++n;
    std::string comm = ReadFile(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    const std::string status = ReadFile(task.path() / "status");
    out += fmt::format("{:>8}  {:<16} {}\n", task.path().filename().string(), comm,
                       StatusLine(status, "State"));
  }
  return fmt::format("threads: {}\n\n{}", n, out);
}

std::string Memory(const MemoryStore& sessions) {
  const std::string status = ReadFile("/proc/self/status");
  const struct mallinfo2 mi = mallinfo2();
  std::string out;
  for (const char* key : {"VmRSS", "VmHWM", "VmSize", "RssAnon", "RssFile", "Threads"}) {
    out += StatusLine(status, key) + "\n";
  }
  out += fmt::format(
      "\nallocator (glibc malloc):\n  arena (bytes from the system): {}\n  in use: {}\n"
      "  free: {}\n  mmapped regions: {} ({} bytes)\n  releasable at the top: {}\n",
      mi.arena, mi.uordblks, mi.fordblks, mi.hblks, mi.hblkhd, mi.keepcost);
  out += fmt::format("\nsessions: {}\nsessions without a user: {}\n", sessions.Size(),
                     sessions.Anonymous());
  return out;
}

std::string Descriptors() {
  std::string out;
  int n = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    ++n;
    std::error_code link_ec;
    // Each link has its own error code: one that cannot be read shows an empty target and the
    // listing goes on. The descriptor that the listing itself holds open is counted too.
    const auto target = std::filesystem::read_symlink(fd.path(), link_ec);
    out += fmt::format("{:>6}  {}\n", fd.path().filename().string(), target.string());
  }
  return fmt::format("open descriptors: {}\n\n{}", n, out);
}

std::string Uptime() {
  const auto up =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kStarted)
          .count();
  // For example, 93784 seconds print as 1d 02:03:04.
  return fmt::format("pid: {}\nstarted: {}\nuptime: {}d {:02}:{:02}:{:02}\n", ::getpid(),
                     common::FormatDateByInt64(kStartedUnix, common::kDateTimeLayout), up / 86400,
                     up / 3600 % 24, up / 60 % 60, up % 60);
}

std::string Routes(const RouteStats& stats) {
  std::string out = fmt::format("{:<60} {:>10} {:>8} {:>12} {:>12}\n", "request", "count", "errors",
                                "mean ms", "max ms");
  for (const auto& [route, f] : stats.Snapshot()) {
    // The guard avoids dividing by zero for a route with no count. A total of 10000 over 4
    // requests gives 2.5 ms.
    const double mean =
        f.count ? static_cast<double>(f.total.count()) / 1000.0 / static_cast<double>(f.count) : 0;
    out += fmt::format("{:<60} {:>10} {:>8} {:>12.3f} {:>12.3f}\n", route, f.count, f.errors, mean,
                       static_cast<double>(f.max.count()) / 1000.0);
  }
  return out;
}

struct ExtraView {
  std::string name;
  std::string title;
  std::function<std::string()> render;
  bool with_process = false;
};

std::vector<ExtraView>& ExtraViews() {
  // Built on first use, so views can be added even while other static objects are still being
  // initialised.
  static std::vector<ExtraView> views;
  return views;
}

std::string IndexPage() {
  std::string items;
  for (const auto& v : ExtraViews()) {
    items += fmt::format("<li><a href=\"/debug/pprof/{0}\">{0}</a>：{1}</li>\n", v.name, v.title);
  }
  // The page is a format pattern, so a literal brace added to it must be doubled.
  return fmt::format(R"(<!DOCTYPE html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>/debug/pprof</title></head>
<body><h1>进程诊断</h1><ul>
<li><a href="/debug/pprof/threads">threads</a>：线程及其状态</li>
<li><a href="/debug/pprof/memory">memory</a>：内存与分配器</li>
<li><a href="/debug/pprof/fds">fds</a>：打开的描述符</li>
<li><a href="/debug/pprof/uptime">uptime</a>：启动时间与运行时长</li>
<li><a href="/debug/pprof/routes">routes</a>：各路由的请求数与耗时</li>
{}</ul></body></html>
)",
                     items);
}

}  // namespace

void AddDiagnosticsView(std::string name, std::string title, std::function<std::string()> render,
                        bool with_process) {
  ExtraViews().push_back({std::move(name), std::move(title), std::move(render), with_process});
}

void ServeDiagnostics(Action& action, std::string_view path, const RouteStats& stats,
                      const MemoryStore& sessions) {
  action.SetHeader(http::field::server, "corekit");
  if (!HasSessionUser(action)) {
    action.Redirect("/");
    return;
  }
  // The caller must pass a path at least as long as the prefix, since substr throws otherwise.
  // "/debug/pprof//memory/" ends up as "memory".
  std::string_view view = path.substr(std::string_view("/debug/pprof").size());
  while (!view.empty() && view.front() == '/') view.remove_prefix(1);
  while (!view.empty() && view.back() == '/') view.remove_suffix(1);
  std::string body;
  if (view.empty()) {
    action.SetHeader(http::field::content_type, "text/html; charset=utf-8");
    action.Write(IndexPage());
    return;
  }
  // Built-in names are tried first, so an added view with the same name is listed in the index but
  // not reached; among added views the first match wins.
  if (view == "threads")
    body = Threads();
  else if (view == "memory")
    body = Memory(sessions);
  else if (view == "fds")
    body = Descriptors();
  else if (view == "uptime")
    body = Uptime();
  else if (view == "routes")
    body = Routes(stats);
  else if (const auto extra = std::find_if(ExtraViews().begin(), ExtraViews().end(),
                                           [&](const ExtraView& v) { return v.name == view; });
           extra != ExtraViews().end()) {
    body = extra->render();
    if (extra->with_process) body += "\n" + Uptime() + "\n" + Routes(stats);
  } else {
    action.WriteError(404, "Page not found");
    return;
  }
  action.SetHeader(http::field::content_type, "text/plain; charset=utf-8");
  action.Write(body);
}

}  // namespace web
