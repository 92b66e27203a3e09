#include "web/gate.hpp"

#include <re2/re2.h>

namespace web {

bool HasSessionUser(Action& action) {
  const auto& user = action.SessionUser();
  return user && !(user->is_text() && user->str().empty()) && !user->is_null();
}

bool LoginGate(Action& action) {
  // Not anchored: any path holding one of these segments is gated.
  static const RE2 kMatchUrl("/(front|service|lua)");
  if (!RE2::PartialMatch(action.Path(), kMatchUrl)) return true;
  if (HasSessionUser(action)) return true;
  action.Redirect("/");
  return false;
}

}  // namespace web
