#include "accounts/front.hpp"

namespace accounts {

namespace {

// Pages of the menus; the start page, logout, the own menu and the own password change belong
// to no page and are open to every logged-in operator.
constexpr const char* kUserPage = "/front/user";
constexpr const char* kMenuPage = "/front/menu";
constexpr const char* kRolePage = "/front/role";

}  // namespace

// Every handler of Front contains its own faults: a fault leaves the reply it had written. The
// start page, logout and the own menu only read the session or memory and run inline. Routes
// that change data take POST only; login and the new-role form render their page on GET and
// change nothing then. Logout stays a link: it changes no stored data.
void RegisterFront(web::App& app) {
  using web::kContained, web::kInline, web::kPostOnly;
  constexpr auto kOnPool = kContained;
  constexpr auto kOnSocket = kInline | kContained;
  constexpr auto kChange = kContained | kPostOnly;
  app.AddAction<Front>(
      "Front",
      {
          {"/", WEB_HANDLER(Front::Login), {}, kOnPool},
          {"/front/index", WEB_HANDLER(Front::Index), {}, kOnSocket},
          {"/front/logout", WEB_HANDLER(Front::Logout), {}, kOnSocket},
          {"/front/updatepwd", WEB_HANDLER(Front::UpdatePwd), {}, kChange},
          {"/front/user", WEB_HANDLER(Front::User), kUserPage, kOnPool},
          {"/front/user/del", WEB_HANDLER(Front::UserDel), kUserPage, kChange},
          {"/front/user/save", WEB_HANDLER(Front::UserSave), kUserPage, kChange},
          {"/front/menu", WEB_HANDLER(Front::Menu), kMenuPage, kOnPool},
          {"/front/menu/save", WEB_HANDLER(Front::MenuSave), kMenuPage, kChange},
          {"/front/menu/del", WEB_HANDLER(Front::MenuDel), kMenuPage, kChange},
          {"/front/menuSecond", WEB_HANDLER(Front::MenuSecond), kMenuPage, kOnPool},
          {"/front/menuSecond/save", WEB_HANDLER(Front::MenuSecondSave), kMenuPage, kChange},
          {"/front/menuSecond/del", WEB_HANDLER(Front::MenuSecondDel), kMenuPage, kChange},
          {"/front/personalMenu", WEB_HANDLER(Front::PersonalMenu), {}, kOnSocket},
          {"/front/role", WEB_HANDLER(Front::RoleManager), kRolePage, kOnPool},
          {"/front/role/save", WEB_HANDLER(Front::RoleNew), kRolePage, kOnPool},
          {"/front/role/edit/(.*)", WEB_HANDLER(Front::RoleEdit), kRolePage, kOnPool},
          {"/front/role/first", WEB_HANDLER(Front::RoleFirst), kRolePage, kOnPool},
          {"/front/role/second", WEB_HANDLER(Front::RoleSecond), kRolePage, kOnPool},
          {"/front/role/edit/save", WEB_HANDLER(Front::RoleSave), kRolePage, kChange},
          {"/front/role/edit/del", WEB_HANDLER(Front::RoleDel), kRolePage, kChange},
          {"/front/role/second/edit", WEB_HANDLER(Front::RoleSecondEdit), kRolePage, kOnPool},
      });
}

void RegisterAccountTools(web::App& app) {
  app.AddAction<Front>("Front", {
                                    {"/front/role/del", WEB_HANDLER(Front::RoleDelete), kRolePage,
                                     web::kContained | web::kPostOnly},
                                });
}

}  // namespace accounts
