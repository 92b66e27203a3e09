// Action type Lua: crawler warnings and cross-collection data search.
#pragma once

#include <string>
#include <vector>

#include "web/app.hpp"

namespace crawler {

class Lua : public web::Action {
 public:
  using web::Action::Action;

  void SpiderWarn();
  void SpiderEdit();
  void SpiderSave();
  void SpiderUpdate();
  void DataFind();
  void SearchData();
  void DataView();
};

// Registers the routes of Lua with the application, in table order.
void RegisterLua(web::App& app);

}  // namespace crawler
