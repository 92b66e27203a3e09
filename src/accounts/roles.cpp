// The role pages: roles, and the marks that say which menus a role sees.
#include "accounts/access.hpp"
#include "accounts/collections.hpp"
#include "accounts/front.hpp"
#include "common/convert.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "store/mongo_args.hpp"
#include "store/mongo_handles.hpp"

namespace accounts {

using common::Document;
using common::List;
using common::Value;

namespace {

constexpr std::string_view kBadLevel = "角色代码不能为空，也不能含有 . 或 $";

List FindAll(std::string_view coll, Document query) {
  return store::Mgo.Find(coll, Value(std::move(query)), {}, {}, false, -1, -1).docs;
}

// A JSON list of texts; nothing for anything else.
std::optional<std::vector<std::string>> ParseIdList(const std::string& text) {
  const auto parsed = common::ParseJson(text);
  if (!parsed || !parsed->list()) return std::nullopt;
  std::vector<std::string> ids;
  for (const Value& v : *parsed->list()) {
    if (!v.is_text()) return std::nullopt;
    ids.emplace_back(v.str());
  }
  return ids;
}

Value SetMark(std::string_view level, bool seen) {
  return Value(Document{{"$set", Value(Document{{RoleMark(level), Value(seen)}})}});
}

// Sets the role's mark on the record with that id, inserting it when missing. Text that is not
// an object id is refused rather than written as the zero id.
bool MarkById(std::string_view coll, std::string_view id, std::string_view level, bool seen) {
  const auto oid = ParseId(id);
  return oid &&
         store::Mgo
             .Update(coll, Value(Document{{"_id", Value(*oid)}}), SetMark(level, seen), true, false)
             .ok;
}

// Only the super user may make a role of the super level, move one there, or change the super
// level's own record. The read only chooses the message; the write's filter decides.
bool MayEditRole(const Value& actor, std::string_view level, std::string_view id) {
  if (IsSuperUser(actor)) return true;
  if (level == kSuperLevel) return false;
  if (id.empty()) return true;
  const auto target =
      store::Mgo.FindOneByField(kRoleColl, Value(IdQuery(id)), Value(Document{{"level", 1}}));
  return target.ok() && common::ObjToString(target.doc["level"]) != kSuperLevel;
}

}  // namespace

void Front::RoleManager() {
  if (!IsPost()) {
    Render("com/role.html");
    return;
  }
  ServeJson(Document{{"data", Value(FindAll(kRoleColl, {}))}});
}

void Front::RoleNew() {
  if (!IsPost()) {
    Render("com/role.html");
    return;
  }
  const std::string level = GetString("role_level");
  if (!IsLevelCode(level)) {
    ServeJson(Document{{"rep", false}, {"msg", Value(kBadLevel)}});
    return;
  }
  const std::string id = GetString("_id");
  const auto actor = accounts::SessionUser(*this);
  if (!actor || !MayEditRole(*actor, level, id)) {
    Forbid(*this, "只有超级管理员可以设置超级管理员角色");
    return;
  }
  Document role{{"name", Value(GetString("role_name"))}, {"level", Value(level)}};
  bool ok = false;
  if (!id.empty()) {
    // Text that is not an object id matches nothing, as before; the filter keeps a non-super
    // actor off the super level's record whatever the read above found.
    ok = store::Mgo
             .Update(kRoleColl, Value(NotSuperFilter(*actor, "level", IdQuery(id))),
                     Value(Document{{"$set", Value(std::move(role))}}), false, false)
             .ok;
  } else {
    ok = !store::Mgo.Save(kRoleColl, Value(std::move(role))).empty();
  }
  if (ok) ServeJson(Document{{"rep", true}});
}

void Front::RoleEdit(const std::vector<std::string>& args) {
  const std::string level = args.empty() ? "" : args.front();
  if (!IsPost()) {
    T["role"] = Value(level);
    Render("com/role_edit.html");
    return;
  }
  List marked;
  if (IsLevelCode(level)) marked = FindAll(kMenuFirstColl, {{RoleMark(level), Value(true)}});
  ServeJson(Document{{"data", Value(std::move(marked))}});
}

void Front::RoleFirst() {
  ServeJson(Document{{"data", Value(FindAll(kMenuFirstColl, {{"delete", Value(false)}}))}});
}

void Front::RoleSecond() {
  ServeJson(
      Document{{"data", Value(FindAll(kMenuSecondColl, {{"s_pid", Value(GetString("_pid"))}}))}});
}

void Front::RoleSave() {
  const std::string id = GetString("_id");
  const std::string level = GetString("role");
  if (!IsLevelCode(level)) {
    ServeJson(Document{{"rep", false}, {"msg", Value(kBadLevel)}});
    return;
  }
  const auto grant = ParseIdList(GetString("secondStr"));
  const auto revoke = ParseIdList(GetString("secondStr1"));
  if (grant && revoke) {
    for (const auto& entry : *grant) MarkById(kMenuSecondColl, entry, level, true);
    for (const auto& entry : *revoke) MarkById(kMenuSecondColl, entry, level, false);
  }
  // The menu stays visible while the save grants an entry; a save that only revokes hides it.
  const bool granted = grant && !grant->empty();
  const bool revoked = revoke && !revoke->empty();
  const bool seen = granted || !revoked;
  ServeJson(Document{{"rep", MarkById(kMenuFirstColl, id, level, seen)}});
}

void Front::RoleDel() {
  const std::string id = GetString("_id");
  const std::string level = GetString("role");
  if (!IsLevelCode(level)) {
    ServeJson(Document{{"rep", false}, {"msg", Value(kBadLevel)}});
    return;
  }
  const bool ok = MarkById(kMenuFirstColl, id, level, false);
  // Existing entries only: inserting here would make a nameless entry under the menu. Unchecked
  // as before: the change runner is to check it.
  (void)store::Mgo.Update(kMenuSecondColl, Value(Document{{"s_pid", Value(id)}}),
                          SetMark(level, false), false, true);
  ServeJson(Document{{"rep", ok}});
}

void Front::RoleSecondEdit() {
  const std::string id = GetString("_id");
  const std::string level = GetString("role");
  if (GetString("mark").empty()) {
    ServeJson(Document{{"data", Value(FindAll(kMenuSecondColl, {{"s_pid", Value(id)}}))}});
    return;
  }
  const auto first = store::Mgo.FindById(kMenuFirstColl, id, Value(Document{{"s_name", 1}}));
  Value name;
  if (first.doc.has("s_name")) name = first.doc["s_name"];
  List seen, unseen;
  if (IsLevelCode(level)) {
    seen = FindAll(kMenuSecondColl, {{"s_pid", Value(id)}, {RoleMark(level), Value(true)}});
    unseen = FindAll(kMenuSecondColl, {{"s_pid", Value(id)}, {RoleMark(level), Value(false)}});
  }
  ServeJson(Document{{"name", std::move(name)},
                     {"data", Value(std::move(seen))},
                     {"data1", Value(std::move(unseen))}});
}

}  // namespace accounts
