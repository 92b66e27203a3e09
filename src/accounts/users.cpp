// The user page: list, save and delete back-office users.
#include <map>
#include <mutex>

#include "accounts/access.hpp"
#include "accounts/collections.hpp"
#include "accounts/front.hpp"
#include "accounts/password.hpp"
#include "common/convert.hpp"
#include "common/log.hpp"
#include "store/mongo_args.hpp"
#include "store/mongo_handles.hpp"

namespace accounts {

using common::Document;
using common::Value;

namespace {

// Level code -> role name, of every role whose level is non-empty text; nothing when the roles
// could not be read.
std::optional<Document> RoleNames() {
  const auto roles = store::Mgo.Find(kRoleColl, {}, {}, {}, false, -1, -1);
  if (roles.failed()) {
    common::LogLine("roles not read: " + roles.error);
    return std::nullopt;
  }
  Document names;
  for (const Value& role : roles.docs) {
    const Value& level = role["level"];
    if (!level.is_text() || level.str().empty()) continue;
    names[std::string(level.str())] = Value(common::ObjToString(role["name"]));
  }
  return names;
}

enum class May { kYes, kNo, kUnknown };

// Only the super user may touch super users or make one. The read only chooses the message: the
// write's own filter (NotSuperFilter) refuses super users even when the read failed.
May MayManage(const Value& actor, std::string_view role, std::string_view id) {
  if (IsSuperUser(actor)) return May::kYes;
  if (role == kSuperLevel) return May::kNo;
  if (id.empty()) return May::kYes;
  const auto target =
      store::Mgo.FindOneByField(kUserColl, Value(IdQuery(id)), Value(Document{{"s_role", 1}}));
  if (target.failed()) return May::kUnknown;
  return common::ObjToString(target.doc["s_role"]) != kSuperLevel ? May::kYes : May::kNo;
}

// Answers a request that may not go on (refused, or not known for a failed read); false then.
bool Allowed(Front& action, const std::optional<Value>& actor, May may,
             std::string_view forbidden) {
  if (!actor || may == May::kNo) {
    Forbid(action, forbidden);
    return false;
  }
  if (may == May::kUnknown) {
    action.ServeJson(Refusal(kStoreUnavailable));
    return false;
  }
  return true;
}

bool HoldsSuperLevel(const Value& user) {
  const Value& role = user["s_role"];
  return role.is_text() && role.str() == kSuperLevel;
}

// Deleting or demoting a super user and the count that allows it happen one at a time in this
// process, so two such requests at once cannot each see the other's account and remove both;
// the same holds for the address check of a save and its write.
std::mutex& SuperAccountsLock() {
  static std::mutex lock;
  return lock;
}

// What taking the super level from one account (deleting or demoting it) would do.
struct SuperLoss {
  bool super = false;   // the account holds the super level
  std::string refusal;  // why it must not happen; "" when it may
};

// Call with SuperAccountsLock held. A store that cannot tell refuses: the last super user is
// never removed on a guess.
SuperLoss CheckSuperLoss(std::string_view id, std::string_view refusal) {
  const auto target =
      store::Mgo.FindOneByField(kUserColl, Value(IdQuery(id)), Value(Document{{"s_role", 1}}));
  if (target.failed()) return {false, "读取用户失败，请稍后再试"};
  if (!HoldsSuperLevel(target.doc)) return {};
  const auto supers =
      store::Mgo.CountByErr(kUserColl, Value(Document{{"s_role", Value(kSuperLevel)}}));
  if (supers.failed()) return {true, "读取超级管理员数量失败，请稍后再试"};
  return {true, supers.count <= 1 ? std::string(refusal) : std::string()};
}

// The filter of a write that the check above found not to touch a super user: should the record
// have become one since, the write misses it.
Document SparingSuper(Document filter, const SuperLoss& loss) {
  if (!loss.super) filter["s_role"] = Value(Document{{"$ne", Value(kSuperLevel)}});
  return filter;
}

Value Refused(std::string_view msg) {
  return Value(Document{{"rep", false}, {"msg", Value(msg)}});
}

// Login addresses are told apart without case and without surrounding blanks: "A@x.com " and
// "a@x.com" are one address to an operator, and only one account may log in with it.
std::string EmailKey(std::string_view email) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = email.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "";
  email = email.substr(first, email.find_last_not_of(kBlanks) - first + 1);
  std::string key(email);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

constexpr std::string_view kEmailTaken = "该登录邮箱已被其他账号使用（不区分大小写），未做修改";

enum class EmailUse { kFree, kTaken, kUnknown };

// Whether an account other than `id` has this address. The store keeps no unique index on it:
// its unique indexes report a clashing update as an internal error rather than a duplicate key,
// and stores that hold shared addresses today could not build one. So the save checks first,
// under SuperAccountsLock, which every user save of this process holds.
EmailUse EmailOwner(std::string_view email, const common::ObjectId& id) {
  const std::string key = EmailKey(email);
  if (key.empty()) return EmailUse::kFree;
  const auto found =
      store::Mgo.Find(kUserColl, {}, {}, Value(Document{{"s_email", 1}}), false, -1, -1);
  if (found.failed()) {
    common::LogLine("users not read for the address check: " + found.error);
    return EmailUse::kUnknown;
  }
  for (const Value& user : found.docs) {
    if (const common::ObjectId* other = user["_id"].oid(); other && *other == id) continue;
    if (EmailKey(common::ObjToString(user["s_email"])) == key) return EmailUse::kTaken;
  }
  return EmailUse::kFree;
}

}  // namespace

// A super user sees every account, super users marked ("super"), so that none can hide; other
// operators never see super users.
void Front::User() {
  const std::optional<Document> roles = RoleNames();
  const auto viewer = accounts::SessionUser(*this);
  const bool super_viewer = viewer && IsSuperUser(*viewer);
  if (!IsPost()) {
    T["role"] = Value(roles.value_or(Document{}));
    T["super"] = Value(super_viewer);
    Render("com/user.html");
    return;
  }
  // Without the roles every user would show without one.
  if (!roles) return ServeJson(Refusal(kStoreUnavailable));
  const Value query =
      super_viewer ? Value(Document{})
                   : Value(Document{{"s_role", Value(Document{{"$ne", Value(kSuperLevel)}})}});
  auto found = store::Mgo.Find(kUserColl, query, Value(Document{{"_id", 1}}), {}, false, -1, -1);
  if (found.failed()) return ServeJson(ListReply(std::move(found), "users"));
  common::List users = std::move(found.docs);
  // Only the super user sees every account, so only his list can tell which share an address.
  std::map<std::string, int, std::less<>> addresses;
  if (super_viewer) {
    for (const Value& user : users) {
      if (auto key = EmailKey(common::ObjToString(user["s_email"])); !key.empty()) {
        ++addresses[std::move(key)];
      }
    }
  }
  for (Value& user : users) {
    if (super_viewer) {
      user.set("super", Value(HoldsSuperLevel(user)));
      const auto it = addresses.find(EmailKey(common::ObjToString(user["s_email"])));
      user.set("shared_email", Value(it != addresses.end() && it->second > 1));
    }
    Document& doc = user.as_doc();
    doc.erase("s_pwd");
    std::string name;
    if (const Value& role = doc["s_role"]; role.is_text()) {
      if (const auto it = roles->find(role.str()); it != roles->end()) {
        name = common::ObjToString(it->second);
      }
    }
    doc["role_name"] = Value(name);
  }
  ServeJson(Document{{"data", Value(std::move(users))}});
}

void Front::UserDel() {
  const auto actor = accounts::SessionUser(*this);
  const std::string id = GetString("_id");
  if (!Allowed(*this, actor, actor ? MayManage(*actor, "", id) : May::kNo,
               "只有超级管理员可以删除超级管理员")) {
    return;
  }
  const std::lock_guard hold(SuperAccountsLock());
  const SuperLoss loss = CheckSuperLoss(id, "不能删除最后一个超级管理员账号");
  if (!loss.refusal.empty()) return ServeJson(Refused(loss.refusal));
  const Document filter = SparingSuper(NotSuperFilter(*actor, "s_role", IdQuery(id)), loss);
  ServeJson(WriteReply(store::Mgo.Del(kUserColl, Value(filter)), "user delete " + id));
}

void Front::UserSave() {
  const std::string id_text = GetString("_id");
  const std::string role = GetString("role");
  const auto actor = accounts::SessionUser(*this);
  if (!Allowed(*this, actor, actor ? MayManage(*actor, role, id_text) : May::kNo,
               "只有超级管理员可以设置超级管理员")) {
    return;
  }
  std::optional<common::ObjectId> id =
      id_text.empty() ? common::ObjectId::Generate() : ParseId(id_text);
  if (!id) {
    ServeJson(Document{{"rep", false}});
    return;
  }
  Document set{{"s_role", Value(role)},
               {"s_name", Value(GetString("name"))},
               {"s_email", Value(GetString("email"))},
               {"i_comeintime", NowSeconds()}};
  Document update;
  if (const std::string password = GetString("pwd"); !password.empty()) {
    if (!LongEnough(password)) return ServeJson(Refused(kPasswordTooShort));
    const std::string hash = HashPassword(password);
    if (hash.empty()) {
      ServeJson(Document{{"rep", false}});
      return;
    }
    set["s_pwd"] = Value(hash);
  } else {
    // A new user without a password cannot log in until one is set.
    update["$setOnInsert"] = Value(Document{{"s_pwd", Value("")}});
  }
  update["$set"] = Value(std::move(set));
  // A filter that spares super users misses one, and the insert it then tries fails on the taken
  // id: refused, never written.
  Document filter = NotSuperFilter(*actor, "s_role", Document{{"_id", Value(*id)}});
  const std::lock_guard hold(SuperAccountsLock());
  switch (EmailOwner(GetString("email"), *id)) {
    case EmailUse::kTaken:
      return ServeJson(Refused(kEmailTaken));
    case EmailUse::kUnknown:
      return ServeJson(Refusal(kStoreUnavailable));
    case EmailUse::kFree:
      break;
  }
  if (!id_text.empty() && role != kSuperLevel) {
    const SuperLoss loss = CheckSuperLoss(id_text, "不能更改最后一个超级管理员账号的角色");
    if (!loss.refusal.empty()) return ServeJson(Refused(loss.refusal));
    filter = SparingSuper(std::move(filter), loss);
  }
  ServeJson(WriteReply(
      store::Mgo.Update(kUserColl, Value(std::move(filter)), Value(std::move(update)), true, false),
      "user save " + id->Hex()));
}

}  // namespace accounts
