// The test build's routes that arm fail points (common/fail_point.hpp). Registered only in a
// build with fail points compiled in; in any other build RegisterFailPoints adds nothing.
//
//   GET  /debug/failpoints        {"points": {name: {"hits": n, "failed": n}}}: points reached
//   POST /debug/failpoints/arm    name, skip (default 0), times (default 1): arms one point
//   POST /debug/failpoints/clear  disarms every point and forgets the counts
//
// The diagnostics' access: the super user only.
#pragma once

#include "web/app.hpp"

namespace consoles {

class FailPoints : public web::Action {
 public:
  using web::Action::Action;

  void Counts();
  void Arm();
  void Clear();
};

void RegisterFailPoints(web::App& app);

}  // namespace consoles
