// Health of the process for a load balancer and for the super user.
//
//   GET /healthz               ungated; "ok" or "degraded", and each store and node up or down
//   /debug/pprof/health        super user only; the same with each pool's use, the latest error
//                              of each store, the uptime and the requests by route
//
// Both read the result of the latest check, made in the background every `health_interval_s`
// seconds (default 10), so that a request never waits on a store and a flood of probes never
// reaches one. Names only: no addresses, no versions.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "web/app.hpp"

namespace consoles {

class Health : public web::Action {
 public:
  using web::Action::Action;

  void Healthz();
};

// A downstream node and how to tell whether it can be reached (its address is usable).
struct NodeCheck {
  std::string name;
  std::function<bool()> usable;
};

// Registers /healthz (inline, ungated, of no page) and the diagnostics view "health".
void RegisterHealth(web::App& app);

// Checks once now, then every `period` on the background executor's timer.
void StartHealthChecks(std::vector<NodeCheck> nodes, std::chrono::seconds period);

// The text of the super user's view (for tests too).
std::string HealthReport();

}  // namespace consoles
