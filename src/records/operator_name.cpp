#include "records/operator_name.hpp"

#include "common/convert.hpp"

namespace records {

std::string OperatorName(web::Action& action) {
  const auto& user = action.SessionUser();
  return user ? common::ObjToString((*user)["name"]) : std::string();
}

}  // namespace records
