// Access to routes by the operator's menu. Every route names the page it belongs to (the route
// table of each action type declares it): an operator may use the route when the menu computed
// at login has an entry linking to that page. The super user passes everywhere; routes without
// a page are open to every logged-in operator; the diagnostics are for the super user only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace web {
class Action;
class App;
struct Route;
}  // namespace web

namespace accounts {

// Session keys: the Session user, and the pages of the operator's menu.
inline constexpr std::string_view kUserKey = "user";
inline constexpr std::string_view kPagesKey = "pages";

// The path of a menu link: no scheme and host, query, fragment or trailing "/"; "" for a link
// that names no path ("#", "javascript:...").
std::string LinkPath(std::string_view href);

// The link paths of every first-level menu and entry of an operator's menu, as a list of text.
common::List MenuPages(const common::List& menu);

// The Session user of the request, when it holds one.
std::optional<common::Value> SessionUser(web::Action& action);
bool IsSuperUser(const common::Value& user);

// Answers 403: a Reply object with "rep" false and msg for a POST, the error page otherwise.
void Forbid(web::Action& action, std::string_view msg);

// The route filter of the rules above.
bool CheckAccess(web::Action& action, const web::Route& route);

// Adds the cross-site refusal (after the login gate) and the access rules to the application.
void InstallAccessRules(web::App& app);

}  // namespace accounts
