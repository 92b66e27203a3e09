// Who acts in a request, as the change log records it.
#pragma once

#include <string>

#include "web/action.hpp"

namespace records {

// The name of the operator of the request's session ("" when none).
std::string OperatorName(web::Action& action);

}  // namespace records
