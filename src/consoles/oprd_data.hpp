// Action type OprdData: operations-data editing.
#pragma once

#include <string>
#include <vector>

#include "web/app.hpp"

namespace consoles {

class OprdData : public web::Action {
 public:
  using web::Action::Action;

  void ModifyData();
  void FindById();
  void FindByUrl();
  void DelData();
  void SaveData();
};

// Registers the routes of OprdData with the application, in table order.
void RegisterOprdData(web::App& app);

}  // namespace consoles
