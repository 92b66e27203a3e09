// The user page: list, save and delete back-office users.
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

// Level code -> role name, of every role whose level is non-empty text.
Document RoleNames() {
  Document names;
  for (const Value& role : store::Mgo.Find(kRoleColl, {}, {}, {}, false, -1, -1).docs) {
    const Value& level = role["level"];
    if (!level.is_text() || level.str().empty()) continue;
    names[std::string(level.str())] = Value(common::ObjToString(role["name"]));
  }
  return names;
}

// Only the super user may touch super users or make one. The read only chooses the message: the
// write's own filter (NotSuperFilter) refuses super users even when the read failed.
bool MayManage(const Value& actor, std::string_view role, std::string_view id) {
  if (IsSuperUser(actor)) return true;
  if (role == kSuperLevel) return false;
  if (id.empty()) return true;
  const auto target =
      store::Mgo.FindOneByField(kUserColl, Value(IdQuery(id)), Value(Document{{"s_role", 1}}));
  return target.ok && common::ObjToString(target.doc["s_role"]) != kSuperLevel;
}

}  // namespace

void Front::User() {
  const Document roles = RoleNames();
  if (!IsPost()) {
    T["role"] = Value(roles);
    Render("com/user.html");
    return;
  }
  const Value query(Document{{"s_role", Value(Document{{"$ne", Value(kSuperLevel)}})}});
  common::List users =
      store::Mgo.Find(kUserColl, query, Value(Document{{"_id", 1}}), {}, false, -1, -1).docs;
  for (Value& user : users) {
    Document& doc = user.as_doc();
    doc.erase("s_pwd");
    std::string name;
    if (const Value& role = doc["s_role"]; role.is_text()) {
      if (const auto it = roles.find(role.str()); it != roles.end()) {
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
  if (!actor || !MayManage(*actor, "", id)) {
    Forbid(*this, "只有超级管理员可以删除超级管理员");
    return;
  }
  ServeJson(Document{
      {"rep", store::Mgo.Del(kUserColl, Value(NotSuperFilter(*actor, "s_role", IdQuery(id))))}});
}

void Front::UserSave() {
  const std::string id_text = GetString("_id");
  const std::string role = GetString("role");
  const auto actor = accounts::SessionUser(*this);
  if (!actor || !MayManage(*actor, role, id_text)) {
    Forbid(*this, "只有超级管理员可以设置超级管理员");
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
  // A non-super actor's filter misses a super user, and the insert it then tries fails on the
  // taken id: refused, never written.
  const bool ok = store::Mgo.Update(
      kUserColl, Value(NotSuperFilter(*actor, "s_role", Document{{"_id", Value(*id)}})),
      Value(std::move(update)), true, false);
  ServeJson(Document{{"rep", ok}});
}

}  // namespace accounts
