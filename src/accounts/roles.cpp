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

}  // namespace

void Front::RoleManager() {
  if (!IsPost()) {
    Render("com/role.html");
    return;
  }
  ServeJson(ListReply(FindAll(kRoleColl, {}), "roles"));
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
  if (!id.empty()) {
    // Text that is not an object id matches nothing, as before; the filter keeps a non-super
    // actor off the super level's record whatever the read above found.
    ServeJson(WriteReply(
        store::Mgo.Update(kRoleColl, Value(NotSuperFilter(*actor, "level", IdQuery(id))),
                          Value(Document{{"$set", Value(std::move(role))}}), false, false),
        "role save " + id));
    return;
  }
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
