// Action type OprdData: operations-data editing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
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

// The record id of a public article address (kind content); "" when it holds none.
std::string OprdIdFromUrl(std::string_view url);

// A change as a page sends it: fields whose value is the text "del" are removed, the others set
// with their stored types (times 64-bit integers, amounts floats).
struct OprdChange {
  std::vector<std::string> removed;
  common::Document set;
};
OprdChange PrepareOprdChange(common::Document data);

// The store update of a change: $unset and $set, each only when it has fields.
common::Document OprdUpdate(const OprdChange& change);

}  // namespace consoles
