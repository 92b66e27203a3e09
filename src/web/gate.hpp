// The login gate: pages and actions under /front, /service and /lua need a logged-in user.
#pragma once

#include "web/action.hpp"

namespace web {

// True when the session holds a user ("user" present and not the empty text).
bool HasSessionUser(Action& action);

// The gate as a request filter: false after redirecting to "/".
bool LoginGate(Action& action);

}  // namespace web
