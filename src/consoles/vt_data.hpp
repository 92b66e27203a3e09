// Action type VtData: the information finder for customer service.
#pragma once

#include <string>
#include <string_view>

#include "common/value.hpp"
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

// The record id an identity names: 24 characters as they are, else the one article address in
// the query-unescaped text (a work-bench link carries it after "link="). `decoded` is the
// identity as the refusal names it; `id` is "" when no single address decodes.
struct IdentityId {
  std::string id;
  std::string decoded;
};
IdentityId RecordIdOfIdentity(std::string_view identity);

// True when the record's source is one of the two sites customer service asks about.
bool IsJp(const common::Value& site);

}  // namespace consoles
