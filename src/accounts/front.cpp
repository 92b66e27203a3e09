#include "accounts/front.hpp"

namespace accounts {

void RegisterFront(web::App& app) {
  app.AddAction<Front>("Front",
                       {
                           {"/", "Login", &Front::Login},
                           {"/front/index", "Index", &Front::Index},
                           {"/front/logout", "Logout", &Front::Logout},
                           {"/front/updatepwd", "UpdatePwd", &Front::UpdatePwd},
                           {"/front/user", "User", &Front::User},
                           {"/front/user/del", "UserDel", &Front::UserDel},
                           {"/front/user/save", "UserSave", &Front::UserSave},
                           {"/front/menu", "Menu", &Front::Menu},
                           {"/front/menu/save", "MenuSave", &Front::MenuSave},
                           {"/front/menu/del", "MenuDel", &Front::MenuDel},
                           {"/front/menuSecond", "MenuSecond", &Front::MenuSecond},
                           {"/front/menuSecond/save", "MenuSecondSave", &Front::MenuSecondSave},
                           {"/front/menuSecond/del", "MenuSecondDel", &Front::MenuSecondDel},
                           {"/front/personalMenu", "PersonalMenu", &Front::PersonalMenu},
                           {"/front/role", "RoleManager", &Front::RoleManager},
                           {"/front/role/save", "RoleNew", &Front::RoleNew},
                           {"/front/role/edit/(.*)", "RoleEdit", &Front::RoleEdit},
                           {"/front/role/first", "RoleFirst", &Front::RoleFirst},
                           {"/front/role/second", "RoleSecond", &Front::RoleSecond},
                           {"/front/role/edit/save", "RoleSave", &Front::RoleSave},
                           {"/front/role/edit/del", "RoleDel", &Front::RoleDel},
                           {"/front/role/second/edit", "RoleSecondEdit", &Front::RoleSecondEdit},
                       });
}

void Front::Login() {
  NotImplemented();
}
void Front::Index() {
  NotImplemented();
}
void Front::Logout() {
  NotImplemented();
}
void Front::UpdatePwd() {
  NotImplemented();
}
void Front::User() {
  NotImplemented();
}
void Front::UserDel() {
  NotImplemented();
}
void Front::UserSave() {
  NotImplemented();
}
void Front::Menu() {
  NotImplemented();
}
void Front::MenuSave() {
  NotImplemented();
}
void Front::MenuDel() {
  NotImplemented();
}
void Front::MenuSecond() {
  NotImplemented();
}
void Front::MenuSecondSave() {
  NotImplemented();
}
void Front::MenuSecondDel() {
  NotImplemented();
}
void Front::PersonalMenu() {
  NotImplemented();
}
void Front::RoleManager() {
  NotImplemented();
}
void Front::RoleNew() {
  NotImplemented();
}
void Front::RoleEdit(const std::vector<std::string>&) {
  NotImplemented();
}
void Front::RoleFirst() {
  NotImplemented();
}
void Front::RoleSecond() {
  NotImplemented();
}
void Front::RoleSave() {
  NotImplemented();
}
void Front::RoleDel() {
  NotImplemented();
}
void Front::RoleSecondEdit() {
  NotImplemented();
}

}  // namespace accounts
