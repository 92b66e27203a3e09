// Action type App: the registry of monitored applications.
#pragma once

#include <string>
#include <vector>

#include "web/app.hpp"

namespace consoles {

class App : public web::Action {
 public:
  using web::Action::Action;

  void AppList();
  void AppCreate();
  void AppEdit();
  void AppDel();
};

// Registers the routes of App with the application, in table order.
void RegisterApp(web::App& app);

}  // namespace consoles
