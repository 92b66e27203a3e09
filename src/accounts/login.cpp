// Login, start page, logout and the password change.
#include "accounts/access.hpp"
#include "accounts/collections.hpp"
#include "accounts/front.hpp"
#include "accounts/password.hpp"
#include "accounts/user_menu.hpp"
#include "common/convert.hpp"
#include "common/log.hpp"
#include "store/mongo_args.hpp"
#include "store/mongo_handles.hpp"

namespace accounts {

using common::Document;
using common::Value;

namespace {

// Answer of a login when the password checks are all taken: 503 with the page's usual reply and
// a message for the operator, rather than a "wrong password" that is not true.
constexpr std::string_view kBusy = "登录的人太多，请稍后再试";
// The same for a password change.
constexpr std::string_view kCheckBusy = "服务器繁忙，密码未修改，请稍后再试";

struct LoginOutcome {
  std::optional<Value> user;
  bool busy = false;  // the password could not be checked now
};

// The first user with this address whose stored password matches; a stored scrambled password
// is replaced by a hash on the way.
LoginOutcome Authenticate(const std::string& email, const std::string& password) {
  if (email.empty() || password.empty()) return {std::nullopt, !SpendCheckTime(password)};
  const Value query(Document{{"s_email", Value(email)}});
  const auto found =
      store::Mgo.Find(kUserColl, query, Value(Document{{"_id", 1}}), {}, false, -1, -1);
  // A store that failed tells nothing about the address, so there is no time to spend hiding
  // it; spending it anyway would turn a burst of logins during an outage into "busy" replies.
  if (found.failed()) return {};
  for (const Value& user : found.docs) {
    const PasswordCheck check = CheckPassword(password, common::ObjToString(user["s_pwd"]));
    if (check == PasswordCheck::Busy) return {std::nullopt, true};
    if (check == PasswordCheck::Mismatch) continue;
    if (check == PasswordCheck::MatchLegacy) {
      if (const std::string hash = HashPassword(password); !hash.empty()) {
        // Only the record still holding the scrambled form: a concurrent change wins. A failed
        // upgrade keeps the scrambled form, which the next login upgrades.
        (void)store::Mgo.Update(
            kUserColl, Value(Document{{"_id", user["_id"]}, {"s_pwd", user["s_pwd"]}}),
            Value(Document{{"$set", Value(Document{{"s_pwd", Value(hash)}})}}), false, false);
      }
    }
    return {user, false};
  }
  if (found.docs.empty()) return {std::nullopt, !SpendCheckTime(password)};
  return {};
}

}  // namespace

void Front::Login() {
  if (!IsPost()) {
    Render("login.html");
    return;
  }
  const std::string email = GetString("email");
  const auto [user, busy] = Authenticate(email, GetString("pwd"));
  if (busy) {
    ServeJson(Document{{"checked", false}, {"msg", Value(kBusy)}});
    SetStatus(503);
    SetHeader(web::http::field::retry_after, "1");
    return;
  }
  if (!user || user->doc()->empty()) {
    ServeJson(Document{{"checked", false}});
    return;
  }
  // Read before the session is made: a login whose menu could not be read fails as a whole
  // rather than storing an empty menu, which would refuse every page until the next login.
  const std::string role = common::ObjToString((*user)["s_role"]);
  std::optional<common::List> menu = GetUserMenu(role);
  if (!menu) {
    ServeJson(Document{{"checked", false}, {"msg", Value(kStoreUnavailable)}});
    SetStatus(503);
    SetHeader(web::http::field::retry_after, "1");
    return;
  }
  // A fresh session id: an id planted before the login never carries the user.
  RenewSession();
  SetSession(std::string(kUserKey), Value(Document{{"name", (*user)["s_name"]},
                                                   {"role", (*user)["s_role"]},
                                                   {"email", Value(email)},
                                                   {"id", store::BsonIdToSId((*user)["_id"])}}));
  SetSession(std::string(kPagesKey), Value(MenuPages(*menu)));
  UserMenu.Set(email, std::move(*menu));
  ServeJson(Document{{"checked", true}});
}

void Front::Index() {
  Render("index.html");
}

void Front::Logout() {
  DelSession(std::string(kUserKey));
  DelSession(std::string(kPagesKey));
  Redirect("/");
}

// An operator changing his own password gives the current one too (one hash check, through the
// gate of the logins); the super user resets another's without it. Success is the empty reply; a
// refusal is 400 with {"rep": false, "msg"}, a store or gate that could not serve is 503.
void Front::UpdatePwd() {
  const auto user = accounts::SessionUser(*this);
  if (!user) return;
  const std::string own = common::ObjToString((*user)["id"]);
  std::string id = GetString("id");
  if (id.empty()) id = own;
  const bool self = id == own;
  if (!IsSuperUser(*user) && !self) {
    Forbid(*this, "只能修改自己的密码");
    return;
  }
  const auto answer = [this](int status, std::string_view msg) {
    ServeJson(Refusal(msg));
    SetStatus(status);
    if (status == 503) SetHeader(web::http::field::retry_after, "1");
  };
  const std::string password = GetString("pwd");
  if (password.empty()) return answer(400, "密码不能为空");
  if (!LongEnough(password)) return answer(400, kPasswordTooShort);
  Document filter = IdQuery(id);
  if (self) {
    const std::string current = GetString("oldpwd");
    if (current.empty()) return answer(400, "请输入当前密码");
    const auto stored =
        store::Mgo.FindOneByField(kUserColl, Value(filter), Value(Document{{"s_pwd", 1}}));
    if (stored.failed()) return answer(503, kStoreUnavailable);
    if (stored.absent()) return answer(400, kNothingMatched);
    switch (CheckPassword(current, common::ObjToString(stored.doc["s_pwd"]))) {
      case PasswordCheck::Busy:
        return answer(503, kCheckBusy);
      case PasswordCheck::Mismatch:
        return answer(400, "当前密码不正确，未做修改");
      case PasswordCheck::Match:
      case PasswordCheck::MatchLegacy:
        break;
    }
    // A change made since the check wins: this write then matches nothing.
    filter["s_pwd"] = stored.doc["s_pwd"];
  }
  const std::string hash = HashPassword(password);
  if (hash.empty()) return answer(503, kCheckBusy);
  const store::WriteResult written = store::Mgo.Update(
      kUserColl, Value(std::move(filter)),
      Value(Document{{"$set", Value(Document{{"s_pwd", Value(hash)}})}}), false, false);
  if (!written.ok) {
    common::LogLine("password of user " + id + " not written: " + written.error);
    return answer(503, kWriteFailed);
  }
  if (!written.reached()) {
    return answer(400, self ? "密码已在别处修改，请重新输入当前密码" : kNothingMatched);
  }
}

}  // namespace accounts
