// The operator's menu: computed from the role marks at login and kept per e-mail address.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace accounts {

// The first-level menus the role sees, in store order, each with its visible entries under
// "secondmenu" keyed "1", "2", ... when it has any. The super user's level "0" sees every menu
// that is not deleted; an unusable level code sees none. Nothing when a read failed: an empty
// menu would shut the operator out of every page until the next login.
std::optional<common::List> GetUserMenu(std::string_view role);

// Menus by the e-mail address given at login. A stored menu is never changed, only replaced.
class MenuCache {
 public:
  void Set(const std::string& email, common::List menu);
  // Nothing when the address has no entry.
  std::shared_ptr<const common::List> Get(const std::string& email) const;
  // The personal-menu reply {"data": menu} of the address, encoded once when the menu was set;
  // nothing when the address has no entry.
  std::shared_ptr<const std::string> Reply(const std::string& email) const;

 private:
  struct Entry {
    std::shared_ptr<const common::List> menu;
    std::shared_ptr<const std::string> reply;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> menus_;
};

extern MenuCache UserMenu;

}  // namespace accounts
