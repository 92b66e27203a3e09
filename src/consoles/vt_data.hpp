// Action type VtData: the information finder for customer service.
#pragma once

#include <string>
#include <vector>

#include "web/app.hpp"

namespace consoles {

class VtData : public web::Action {
 public:
  using web::Action::Action;

  void FindData();
  void FindInfo();
  void FindSite();
};

// Registers the routes of VtData with the application, in table order.
void RegisterVtData(web::App& app);

}  // namespace consoles
