// The role pages: roles, and the marks that say which menus a role sees.
#include <map>
#include <mutex>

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

store::ListResult FindAll(std::string_view coll, Document query) {
  return store::Mgo.Find(coll, Value(std::move(query)), {}, {}, false, -1, -1);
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
store::WriteResult MarkById(std::string_view coll, std::string_view id, std::string_view level,
                            bool seen) {
  const auto oid = ParseId(id);
  if (!oid) return store::WriteResult::Failed("not an object id: " + std::string(id));
  return store::Mgo.Update(coll, Value(Document{{"_id", Value(*oid)}}), SetMark(level, seen), true,
                           false);
}

enum class May { kYes, kNo, kUnknown };

// Only the super user may make a role of the super level, move one there, or change the super
// level's own record. The read only chooses the message; the write's filter decides.
May MayEditRole(const Value& actor, std::string_view level, std::string_view id) {
  if (IsSuperUser(actor)) return May::kYes;
  if (level == kSuperLevel) return May::kNo;
  if (id.empty()) return May::kYes;
  const auto target =
      store::Mgo.FindOneByField(kRoleColl, Value(IdQuery(id)), Value(Document{{"level", 1}}));
  if (target.failed()) return May::kUnknown;
  return common::ObjToString(target.doc["level"]) != kSuperLevel ? May::kYes : May::kNo;
}

constexpr std::string_view kLevelTaken = "角色代码已被其他角色使用，未做修改";

// The check of a role's code (taken, held by users) and the write it allows happen one at a time
// in this process, so two saves at once cannot both take one free code.
std::mutex& RolesLock() {
  static std::mutex lock;
  return lock;
}

// Counts of a query; nothing when the store did not answer (logged with `what`).
std::optional<std::int64_t> Count(std::string_view coll, Document query, std::string_view what) {
  const auto counted = store::Mgo.CountByErr(coll, Value(std::move(query)));
  if (counted.failed()) {
    common::LogLine(std::string(what) + " not counted: " + counted.error);
    return std::nullopt;
  }
  return counted.count;
}

// Roles other than `id` whose code is `level` (the stored value: a code saved as a number stays
// one).
std::optional<std::int64_t> OtherRolesOf(const Value& level, const Value& id) {
  return Count(kRoleColl, {{"level", level}, {"_id", Value(Document{{"$ne", id}})}}, "roles");
}

// Users whose role is the code.
std::optional<std::int64_t> HoldersOf(const Value& level) {
  return Count(kUserColl, {{"s_role", Value(common::ObjToString(level))}}, "role holders");
}

// Why the users of a role would lose it if its record changed code or went: they hold its code
// and no other role has that code. "" when nobody would; nothing when the store did not answer.
std::optional<std::string> CutsOff(const Value& role, std::string_view refusal) {
  const auto holders = HoldersOf(role["level"]);
  if (!holders) return std::nullopt;
  if (*holders == 0) return std::string();
  const auto others = OtherRolesOf(role["level"], role["_id"]);
  if (!others) return std::nullopt;
  if (*others > 0) return std::string();
  return std::to_string(*holders) + " 个用户使用该角色，" + std::string(refusal);
}

}  // namespace

// Roles that share a code with another role (saved before saves refused that) carry
// "shared_level": both open the same menu marks, so the operator gives one a code of its own.
void Front::RoleManager() {
  if (!IsPost()) {
    Render("com/role.html");
    return;
  }
  auto found = FindAll(kRoleColl, {});
  if (found.ok()) {
    std::map<std::string, int, std::less<>> codes;
    for (const Value& role : found.docs) ++codes[common::ObjToString(role["level"])];
    for (Value& role : found.docs) {
      role.set("shared_level", Value(codes[common::ObjToString(role["level"])] > 1));
    }
  }
  ServeJson(ListReply(std::move(found), "roles"));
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
  const May may = actor ? MayEditRole(*actor, level, id) : May::kNo;
  if (may == May::kNo) {
    Forbid(*this, "只有超级管理员可以设置超级管理员角色");
    return;
  }
  if (may == May::kUnknown) return ServeJson(Refusal(kStoreUnavailable));
  Document role{{"name", Value(GetString("role_name"))}, {"level", Value(level)}};
  const std::lock_guard hold(RolesLock());
  if (!id.empty()) {
    // Text that is not an object id matches nothing, as before; the filter keeps a non-super
    // actor off the super level's record whatever the read above found.
    Document filter = NotSuperFilter(*actor, "level", IdQuery(id));
    const auto stored =
        store::Mgo.FindOneByField(kRoleColl, Value(filter), Value(Document{{"level", 1}}));
    if (stored.failed()) return ServeJson(Refusal(kStoreUnavailable));
    if (stored.absent()) return ServeJson(Refusal(kNothingMatched));
    if (stored.doc["level"] != Value(level)) {
      const auto taken = OtherRolesOf(Value(level), stored.doc["_id"]);
      if (!taken) return ServeJson(Refusal(kStoreUnavailable));
      if (*taken > 0) return ServeJson(Refusal(kLevelTaken));
      const auto cut = CutsOff(stored.doc, "不能修改其代码");
      if (!cut) return ServeJson(Refusal(kStoreUnavailable));
      if (!cut->empty()) return ServeJson(Refusal(*cut));
      // Should the code have changed since the read (another process), the write misses.
      filter["level"] = stored.doc["level"];
    }
    ServeJson(WriteReply(
        store::Mgo.Update(kRoleColl, Value(std::move(filter)),
                          Value(Document{{"$set", Value(std::move(role))}}), false, false),
        "role save " + id));
    return;
  }
  const auto taken = Count(kRoleColl, {{"level", Value(level)}}, "roles");
  if (!taken) return ServeJson(Refusal(kStoreUnavailable));
  if (*taken > 0) return ServeJson(Refusal(kLevelTaken));
  if (store::Mgo.Save(kRoleColl, Value(std::move(role))).empty()) {
    common::LogLine("role " + level + " not created");
    return ServeJson(Refusal(kWriteFailed));
  }
  ServeJson(Document{{"rep", true}});
}

void Front::RoleEdit(const std::vector<std::string>& args) {
  const std::string level = args.empty() ? "" : args.front();
  if (!IsPost()) {
    T["role"] = Value(level);
    Render("com/role_edit.html");
    return;
  }
  if (!IsLevelCode(level)) return ServeJson(Document{{"data", Value(List{})}});
  ServeJson(ListReply(FindAll(kMenuFirstColl, {{RoleMark(level), Value(true)}}), "role menus"));
}

void Front::RoleFirst() {
  ServeJson(ListReply(FindAll(kMenuFirstColl, {{"delete", Value(false)}}), "menus"));
}

void Front::RoleSecond() {
  ServeJson(
      ListReply(FindAll(kMenuSecondColl, {{"s_pid", Value(GetString("_pid"))}}), "menu entries"));
}

void Front::RoleSave() {
  const std::string id = GetString("_id");
  const std::string level = GetString("role");
  if (!IsLevelCode(level)) {
    ServeJson(Document{{"rep", false}, {"msg", Value(kBadLevel)}});
    return;
  }
  if (!ParseId(id)) return ServeJson(Refusal(kNothingMatched));
  const auto grant = ParseIdList(GetString("secondStr"));
  const auto revoke = ParseIdList(GetString("secondStr1"));
  // A mark not written is told: the operator saves again (marks are set, so again is harmless).
  std::size_t failed = 0;
  auto mark = [&](std::string_view coll, std::string_view entry, bool seen) {
    const store::WriteResult written = MarkById(coll, entry, level, seen);
    if (written.reached()) return;
    common::LogLine("role " + level + " mark on " + std::string(entry) + " not written: " +
                    (written.ok ? std::string("nothing matched") : written.error));
    ++failed;
  };
  // Entry ids that are no object ids are passed over, as they always were.
  if (grant && revoke) {
    for (const auto& entry : *grant) {
      if (ParseId(entry)) mark(kMenuSecondColl, entry, true);
    }
    for (const auto& entry : *revoke) {
      if (ParseId(entry)) mark(kMenuSecondColl, entry, false);
    }
  }
  // The menu stays visible while the save grants an entry; a save that only revokes hides it.
  const bool granted = grant && !grant->empty();
  const bool revoked = revoke && !revoke->empty();
  const bool seen = granted || !revoked;
  mark(kMenuFirstColl, id, seen);
  if (failed > 0) return ServeJson(Refusal(std::to_string(failed) + "项权限保存失败，请重试"));
  ServeJson(Document{{"rep", true}});
}

void Front::RoleDel() {
  const std::string id = GetString("_id");
  const std::string level = GetString("role");
  if (!IsLevelCode(level)) {
    ServeJson(Document{{"rep", false}, {"msg", Value(kBadLevel)}});
    return;
  }
  const Document menu =
      WriteReply(MarkById(kMenuFirstColl, id, level, false), "role " + level + " menu " + id);
  if (menu.at("rep") != Value(true)) return ServeJson(menu);
  // Existing entries only: inserting here would make a nameless entry under the menu. A menu
  // without entries matches none.
  const store::WriteResult entries = store::Mgo.Update(
      kMenuSecondColl, Value(Document{{"s_pid", Value(id)}}), SetMark(level, false), false, true);
  if (!entries.ok) {
    common::LogLine("role " + level + " entries of menu " + id + " not unmarked: " + entries.error);
    return ServeJson(Refusal("菜单权限已取消，子菜单权限取消失败，请重试"));
  }
  ServeJson(menu);
}

// Deletes a role that no user holds (or whose code another role also has, so its users keep
// that one). The marks of a code no role has any more go with it, so that a later role of that
// code starts without menus.
void Front::RoleDelete() {
  const std::string id = GetString("_id");
  const auto actor = accounts::SessionUser(*this);
  const May may = actor ? MayEditRole(*actor, "", id) : May::kNo;
  if (may == May::kNo) return Forbid(*this, "只有超级管理员可以删除超级管理员角色");
  if (may == May::kUnknown) return ServeJson(Refusal(kStoreUnavailable));
  const std::lock_guard hold(RolesLock());
  Document filter = NotSuperFilter(*actor, "level", IdQuery(id));
  const auto stored = store::Mgo.FindOneByField(kRoleColl, Value(filter), {});
  if (stored.failed()) return ServeJson(Refusal(kStoreUnavailable));
  if (stored.absent()) return ServeJson(Refusal(kNothingMatched));
  const Value& level = stored.doc["level"];
  const auto cut = CutsOff(stored.doc, "不能删除");
  const auto others = OtherRolesOf(level, stored.doc["_id"]);
  if (!cut || !others) return ServeJson(Refusal(kStoreUnavailable));
  if (!cut->empty()) return ServeJson(Refusal(*cut));
  filter["level"] = level;
  const Document deleted =
      WriteReply(store::Mgo.Del(kRoleColl, Value(filter)), "role delete " + id);
  if (deleted.at("rep") != Value(true) || *others > 0 || !level.is_text() ||
      !IsLevelCode(level.str())) {
    return ServeJson(deleted);
  }
  const Value unset(Document{{"$unset", Value(Document{{RoleMark(level.str()), Value("")}})}});
  for (const std::string_view coll : {kMenuFirstColl, kMenuSecondColl}) {
    const store::WriteResult cleared =
        store::Mgo.Update(coll, Value(Document{}), unset, false, true);
    if (!cleared.ok) {
      common::LogLine("marks of deleted role " + std::string(level.str()) + " not removed from " +
                      std::string(coll) + ": " + cleared.error);
      return ServeJson(Refusal("角色已删除，其菜单权限标记未能清除；新建同代码的角色前请先清除"));
    }
  }
  ServeJson(deleted);
}

void Front::RoleSecondEdit() {
  const std::string id = GetString("_id");
  const std::string level = GetString("role");
  if (GetString("mark").empty()) {
    ServeJson(ListReply(FindAll(kMenuSecondColl, {{"s_pid", Value(id)}}), "menu entries"));
    return;
  }
  const auto first = store::Mgo.FindById(kMenuFirstColl, id, Value(Document{{"s_name", 1}}));
  Value name;
  if (first.doc.has("s_name")) name = first.doc["s_name"];
  store::ListResult seen, unseen;
  seen.state = unseen.state = store::ReadState::kAbsent;
  if (IsLevelCode(level)) {
    seen = FindAll(kMenuSecondColl, {{"s_pid", Value(id)}, {RoleMark(level), Value(true)}});
    unseen = FindAll(kMenuSecondColl, {{"s_pid", Value(id)}, {RoleMark(level), Value(false)}});
  }
  // Entries shown neither seen nor unseen would be saved as they look.
  if (first.failed() || seen.failed() || unseen.failed()) {
    common::LogLine("role " + level + " entries of menu " + id + " not read: " + first.error +
                    seen.error + unseen.error);
    return ServeJson(Refusal(kStoreUnavailable));
  }
  ServeJson(Document{{"name", std::move(name)},
                     {"data", Value(std::move(seen.docs))},
                     {"data1", Value(std::move(unseen.docs))}});
}

}  // namespace accounts
