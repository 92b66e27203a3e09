// Action type Front: the back-office accounts: login, users, menus and roles. Handlers live in
// login.cpp, users.cpp, menus.cpp and roles.cpp; the routes and their pages in front.cpp.
#pragma once

#include <string>
#include <vector>

#include "web/app.hpp"

namespace accounts {

class Front : public web::Action {
 public:
  using web::Action::Action;

  void Login();
  void Index();
  void Logout();
  void UpdatePwd();
  void User();
  void UserDel();
  void UserSave();
  void Menu();
  void MenuSave();
  void MenuDel();
  void MenuSecond();
  void MenuSecondSave();
  void MenuSecondDel();
  void PersonalMenu();
  void RoleManager();
  void RoleNew();
  void RoleEdit(const std::vector<std::string>& args);
  void RoleFirst();
  void RoleSecond();
  void RoleSave();
  void RoleDel();
  void RoleDelete();
  void RoleSecondEdit();
};

// Registers the routes of Front with the application, in table order.
void RegisterFront(web::App& app);
// Registers routes of ours beside the table: the deletion of a role.
void RegisterAccountTools(web::App& app);

}  // namespace accounts
