#include "accounts/front.hpp"

namespace accounts {

namespace {

// Pages of the menus; the start page, logout, the own menu and the own password change belong
// to no page and are open to every logged-in operator.
constexpr const char* kUserPage = "/front/user";
constexpr const char* kMenuPage = "/front/menu";
constexpr const char* kRolePage = "/front/role";

}  // namespace

void RegisterFront(web::App& app) {
  app.AddAction<Front>(
      "Front", {
                   {"/", "Login", &Front::Login},
                   {"/front/index", "Index", &Front::Index},
                   {"/front/logout", "Logout", &Front::Logout},
                   {"/front/updatepwd", "UpdatePwd", &Front::UpdatePwd},
                   {"/front/user", "User", &Front::User, kUserPage},
                   {"/front/user/del", "UserDel", &Front::UserDel, kUserPage},
                   {"/front/user/save", "UserSave", &Front::UserSave, kUserPage},
                   {"/front/menu", "Menu", &Front::Menu, kMenuPage},
                   {"/front/menu/save", "MenuSave", &Front::MenuSave, kMenuPage},
                   {"/front/menu/del", "MenuDel", &Front::MenuDel, kMenuPage},
                   {"/front/menuSecond", "MenuSecond", &Front::MenuSecond, kMenuPage},
                   {"/front/menuSecond/save", "MenuSecondSave", &Front::MenuSecondSave, kMenuPage},
                   {"/front/menuSecond/del", "MenuSecondDel", &Front::MenuSecondDel, kMenuPage},
                   {"/front/personalMenu", "PersonalMenu", &Front::PersonalMenu},
                   {"/front/role", "RoleManager", &Front::RoleManager, kRolePage},
                   {"/front/role/save", "RoleNew", &Front::RoleNew, kRolePage},
                   {"/front/role/edit/(.*)", "RoleEdit", &Front::RoleEdit, kRolePage},
                   {"/front/role/first", "RoleFirst", &Front::RoleFirst, kRolePage},
                   {"/front/role/second", "RoleSecond", &Front::RoleSecond, kRolePage},
                   {"/front/role/edit/save", "RoleSave", &Front::RoleSave, kRolePage},
                   {"/front/role/edit/del", "RoleDel", &Front::RoleDel, kRolePage},
                   {"/front/role/second/edit", "RoleSecondEdit", &Front::RoleSecondEdit, kRolePage},
               });
}

}  // namespace accounts
