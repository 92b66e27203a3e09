// The account collections of the main store and the helpers every accounts handler shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"
#include "store/mongo_sim.hpp"
#include "store/result.hpp"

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

// The messages of a store that did not answer and of a write that reached no record.
inline constexpr std::string_view kStoreUnavailable = "数据库暂时不可用，请稍后再试";
inline constexpr std::string_view kWriteFailed = "写入失败，未做修改";
inline constexpr std::string_view kNothingMatched = "记录不存在，未做修改";

// {"rep": false, "msg": msg}.
common::Document Refusal(std::string_view msg);

// The reply of a checked write: {"rep": true} when it reached a record (matched one or inserted
// one), else a refusal saying whether the store failed or nothing matched; a failure is logged
// with `what`.
common::Document WriteReply(const store::WriteResult& write, std::string_view what);

// The reply of a list: {"data": the records}, or a refusal when the read failed (logged with
// `what`): never an empty list for a store that did not answer.
common::Document ListReply(store::ListResult found, std::string_view what);

}  // namespace accounts
