/*
 * Takes the operator's name from the session's "user" value, or gives an empty text.
 */
#include "records/operator_name.hpp"

#include "common/convert.hpp"

namespace records {

std::string OperatorName(web::Action& action) {
  const auto user = action.GetSession("user");
  return user ? common::ObjToString((*user)["name"]) : std::string();
}

}  // namespace records
