/*
 * Builds the menu a role may see from two collections and keeps finished menus in memory for later
 * requests. GetUserMenu reads the first-level menus, then queries the entries of each by its id;
 * it does not touch the cache itself. MenuCache holds each list beside its encoded reply under one
 * mutex and hands both out as shared pointers.
 */
#include "accounts/user_menu.hpp"

#include "accounts/collections.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "store/mongo_args.hpp"
#include "store/mongo_handles.hpp"

namespace accounts {

using common::Document;
using common::List;
using common::Value;

MenuCache UserMenu;

std::optional<List> GetUserMenu(std::string_view role) {
  // An empty list rather than nullopt: an unusable code is a definite answer, while nullopt is
  // kept for failed reads.
  if (!IsLevelCode(role)) return List{};
  const bool super = role == kSuperLevel;
  Document first_query{{"delete", Value(false)}};
  if (!super) first_query[RoleMark(role)] = Value(true);
  auto found = store::Mgo.Find(kMenuFirstColl, Value(first_query), {}, {}, false, -1, -1);
  if (found.failed()) {
    common::LogLine(std::string("menu of role ") + std::string(role) + " not read: " + found.error);
    return std::nullopt;
  }
  List firsts = std::move(found.docs);
  for (Value& first : firsts) {
    Document entry_query{{"delete", Value(false)},
                         {"s_pid", Value(store::BsonIdToSId(first["_id"]))}};
    if (!super) entry_query[RoleMark(role)] = Value(true);
    const auto read = store::Mgo.Find(kMenuSecondColl, Value(entry_query), {}, {}, false, -1, -1);
    if (read.failed()) {
      common::LogLine(std::string("menu entries of role ") + std::string(role) +
                      " not read: " + read.error);
      return std::nullopt;
    }
    const List& entries = read.docs;
    if (entries.empty() || !first.is_doc()) continue;
    Document numbered;
    for (std::size_t i = 0; i < entries.size(); ++i) numbered[std::to_string(i + 1)] = entries[i];
    first.set("secondmenu", Value(std::move(numbered)));
  }
  return firsts;
}

void MenuCache::Set(const std::string& email, List menu) {
  auto stored = std::make_shared<const List>(std::move(menu));
  // Encoded from the stored list before the lock is taken, so the two agree and other callers do
  // not wait for the encoding.
  auto reply = std::make_shared<const std::string>(
      common::ToJson(Value(common::Document{{"data", Value(*stored)}})));
  const std::lock_guard lock(mu_);
  menus_[email] = Entry{std::move(stored), std::move(reply)};
}

std::shared_ptr<const List> MenuCache::Get(const std::string& email) const {
  const std::lock_guard lock(mu_);
  const auto it = menus_.find(email);
  // The copied pointer keeps this list alive after the lock is released, even when Set replaces
  // the entry meanwhile.
  return it == menus_.end() ? nullptr : it->second.menu;
}

std::shared_ptr<const std::string> MenuCache::Reply(const std::string& email) const {
  const std::lock_guard lock(mu_);
  const auto it = menus_.find(email);
  return it == menus_.end() ? nullptr : it->second.reply;
}

}  // namespace accounts
