// The menu pages: first-level menus, their entries, and the operator's own menu.
#include <algorithm>
#include <cctype>

#include "accounts/access.hpp"
#include "accounts/collections.hpp"
#include "accounts/front.hpp"
#include "accounts/user_menu.hpp"
#include "common/convert.hpp"
#include "common/log.hpp"
#include "store/mongo_args.hpp"
#include "store/mongo_handles.hpp"

namespace accounts {

using common::Document;
using common::Value;

namespace {

// Links every page shows as they are: a path of this site, an http(s) address, "#" or nothing.
// Anything else (a "JavaScript:" link slips through the parameter filter) is refused.
bool IsSafeHref(std::string_view href) {
  std::string lower(href.substr(0, 8));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (href.empty() || href == "#") return true;
  if (href.starts_with('/')) return !href.starts_with("//") && !href.starts_with("/\\");
  return lower.starts_with("http://") || lower.starts_with("https://");
}

Document Live(std::string_view coll, Document query) {
  query["delete"] = Value(false);
  return ListReply(store::Mgo.Find(coll, Value(std::move(query)), Value(Document{{"_id", 1}}), {},
                                   false, -1, -1),
                   coll);
}

// Saves a menu record by id ("": a new one); a deleted record's id fails (its insert meets the
// taken id).
void SaveMenu(Front& action, std::string_view coll, Document values) {
  const std::string href = action.GetString("href");
  if (!IsSafeHref(href)) {
    action.ServeJson(
        Document{{"rep", false}, {"msg", "链接地址须为以 / 开头的站内路径或 http(s) 地址"}});
    return;
  }
  const std::string id_text = action.GetString("id");
  const auto id = id_text.empty() ? std::optional(common::ObjectId::Generate()) : ParseId(id_text);
  if (!id) return action.ServeJson(Refusal(kNothingMatched));
  values["s_name"] = Value(action.GetString("name"));
  values["s_href"] = Value(href);
  values["s_css"] = Value(action.GetString("css"));
  values["delete"] = Value(false);
  values["i_comeintime"] = NowSeconds();
  const Value target(Document{{"_id", Value(*id)}, {"delete", Value(false)}});
  action.ServeJson(WriteReply(
      store::Mgo.Update(coll, target, Value(Document{{"$set", Value(std::move(values))}}), true,
                        false),
      std::string(coll) + " save " + id->Hex()));
}

store::WriteResult MarkDeleted(std::string_view coll, const Value& query, bool multi) {
  return store::Mgo.Update(coll, query,
                           Value(Document{{"$set", Value(Document{{"delete", Value(true)}})}}),
                           false, multi);
}

}  // namespace

void Front::Menu() {
  if (!IsPost()) {
    Render("com/menu_first.html");
    return;
  }
  ServeJson(Live(kMenuFirstColl, {}));
}

void Front::MenuSave() {
  SaveMenu(*this, kMenuFirstColl, {});
}

void Front::MenuDel() {
  const std::string id = GetString("_id");
  const Document menu =
      WriteReply(MarkDeleted(kMenuFirstColl, Value(IdQuery(id)), false), "menu delete " + id);
  if (menu.at("rep") != Value(true)) return ServeJson(menu);
  // A menu without entries matches none; a deletion asked again marks the entries again.
  const store::WriteResult entries =
      MarkDeleted(kMenuSecondColl, Value(Document{{"s_pid", Value(id)}}), true);
  if (!entries.ok) {
    common::LogLine("entries of deleted menu " + id + " not marked: " + entries.error);
    return ServeJson(Refusal("菜单已删除，其子菜单删除失败，请重试"));
  }
  ServeJson(menu);
}

void Front::MenuSecond() {
  const std::string id = GetString("id");
  if (!IsPost()) {
    T["id"] = Value(id);
    Render("com/menu_second.html");
    return;
  }
  ServeJson(Live(kMenuSecondColl, {{"s_pid", Value(id)}}));
}

void Front::MenuSecondSave() {
  SaveMenu(*this, kMenuSecondColl, {{"s_pid", Value(GetString("pid"))}});
}

void Front::MenuSecondDel() {
  const std::string id = GetString("_id");
  ServeJson(WriteReply(MarkDeleted(kMenuSecondColl, Value(IdQuery(id)), false),
                       "menu entry delete " + id));
}

void Front::PersonalMenu() {
  const auto& user = SessionUser();
  if (!user) return;
  // The Session user is always a map; anything else is a fault, contained here.
  const Document& fields = user->as_doc();
  const auto it = fields.find("email");
  const std::string email = it == fields.end() ? "" : common::ObjToString(it->second);
  // Encoded once at login: the page asks for it on every load.
  if (const auto reply = UserMenu.Reply(email)) return ServeJsonText(*reply);
  ServeJson(Document{{"data", Value()}});
}

}  // namespace accounts
