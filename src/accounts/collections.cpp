#include "accounts/collections.hpp"

#include "accounts/access.hpp"
#include "common/dates.hpp"
#include "store/mongo_args.hpp"

namespace accounts {

bool IsLevelCode(std::string_view level) {
  return !level.empty() && level.find_first_of(std::string_view(".$\0", 3)) == std::string::npos;
}

std::string RoleMark(std::string_view level) {
  return "role." + std::string(level);
}

std::optional<common::ObjectId> ParseId(std::string_view text) {
  return common::ObjectId::FromHex(text);
}

common::Document IdQuery(std::string_view text) {
  return common::Document{{"_id", common::Value(store::StringTOBsonId(text))}};
}

common::Document NotSuperFilter(const common::Value& actor, std::string_view field,
                                common::Document filter) {
  if (!IsSuperUser(actor)) {
    filter[std::string(field)] =
        common::Value(common::Document{{"$ne", common::Value(kSuperLevel)}});
  }
  return filter;
}

common::Value NowSeconds() {
  return common::Value::Int64(common::NowUnix());
}

}  // namespace accounts
