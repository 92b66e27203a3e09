// The account collections of the main store and the helpers every accounts handler shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace accounts {

inline constexpr std::string_view kUserColl = "user";
inline constexpr std::string_view kRoleColl = "role";
inline constexpr std::string_view kMenuFirstColl = "menu_first";
inline constexpr std::string_view kMenuSecondColl = "menu_second";

// The level code of the super user.
inline constexpr std::string_view kSuperLevel = "0";

// A role level code becomes part of a field path ("role.<level>"): a code that is empty or holds
// ".", "$" or NUL would address other fields and is refused.
bool IsLevelCode(std::string_view level);
// "role.<level>"; the caller has checked the code.
std::string RoleMark(std::string_view level);

// The object id that 24 hexadecimal digits write; nothing for any other text.
std::optional<common::ObjectId> ParseId(std::string_view text);
// {"_id": <object id of text>}: the zero id, which matches nothing, for text that is not one.
common::Document IdQuery(std::string_view text);

// The filter of a write to user or role records on behalf of actor: for anyone but the super user
// it also requires that the record does not belong to the super level (`field` "s_role" of a
// user, "level" of a role), so the write itself refuses them whatever an earlier read said.
common::Document NotSuperFilter(const common::Value& actor, std::string_view field,
                                common::Document filter);

// Seconds since 1970 as the 64-bit integer of `i_` fields.
common::Value NowSeconds();

}  // namespace accounts
