/*
 * Decides whether a request may use a route, and answers 403 when it may not. MenuPages boils a
 * menu down to distinct paths; Allowed looks for the route's page in the list the session holds
 * under kPagesKey. The match is exact, so a route must spell its page the way LinkPath writes it.
 */
#include "accounts/access.hpp"

#include <algorithm>
#include <set>

#include "accounts/collections.hpp"
#include "accounts/same_origin.hpp"
#include "common/convert.hpp"
#include "common/log.hpp"
#include "web/app.hpp"

namespace accounts {

using common::List;
using common::Value;

std::string LinkPath(std::string_view href) {
  if (const std::size_t sep = href.find("://"); sep != std::string_view::npos) {
    href.remove_prefix(sep + 3);
    const std::size_t slash = href.find('/');
    href = slash == std::string_view::npos ? std::string_view() : href.substr(slash);
  }
  href = href.substr(0, href.find_first_of("?#"));
  if (!href.starts_with('/')) return "";
  while (href.size() > 1 && href.back() == '/') href.remove_suffix(1);
  return std::string(href);
}

// The set drops duplicates and sorts; entries whose link has no path are left out.
List MenuPages(const List& menu) {
  std::set<std::string> pages;
  const auto add = [&](const Value& item) {
    if (std::string path = LinkPath(common::ObjToString(item["s_href"])); !path.empty()) {
      pages.insert(std::move(path));
    }
  };
  for (const Value& first : menu) {
    add(first);
    if (const auto* entries = first["secondmenu"].doc()) {
      for (const auto& [_, entry] : *entries) add(entry);
    }
  }
  return List(pages.begin(), pages.end());
}

std::optional<Value> SessionUser(web::Action& action) {
  const auto& user = action.SessionUser();
  if (!user || !user->is_doc()) return std::nullopt;
  return user;
}

bool IsSuperUser(const Value& user) {
  return user["role"].is_text() && user["role"].str() == kSuperLevel;
}

void Forbid(web::Action& action, std::string_view msg) {
  if (action.IsPost()) {
    action.ServeJson(common::Document{{"rep", false}, {"msg", Value(msg)}});
    action.SetStatus(403);
  } else if (SessionUser(action)) {
    // A page refused to someone logged in keeps the menu: the way on is one of its pages.
    if (const std::string error = action.Render("com/forbidden.html", {{"msg", Value(msg)}});
        !error.empty()) {
      common::LogLine("the refusal page was not shown: " + error);
      action.WriteError(403, msg);
    }
    action.SetStatus(403);
  } else {
    action.WriteError(403, msg);
    action.SetStatus(403);
  }
}

namespace {

// The order matters: a route without a page passes before the session is read, and the diagnostics
// page is refused before the menu is consulted, so no menu entry can open it to others. A missing
// list refuses.
bool Allowed(web::Action& action, const web::Route& route) {
  if (route.page.empty()) return true;
  const auto user = SessionUser(action);
  if (!user) return false;
  if (IsSuperUser(*user)) return true;
  if (route.page == web::kDiagnosticsPage) return false;
  const auto pages = action.GetSession(std::string(kPagesKey));
  const List* list = pages ? pages->list() : nullptr;
  return list && std::find(list->begin(), list->end(), Value(route.page)) != list->end();
}

}  // namespace

bool CheckAccess(web::Action& action, const web::Route& route) {
  bool allowed = false;
  // allowed starts false, so an exception in the check ends in a refusal.
  common::Catch([&] { allowed = Allowed(action, route); });
  if (!allowed) Forbid(action, "没有访问权限：您的菜单中没有此页面，请联系管理员");
  return allowed;
}

void InstallAccessRules(web::App& app) {
  app.AddFilter(SameOriginFilter);
  app.AddRouteFilter(CheckAccess);
}

}  // namespace accounts
