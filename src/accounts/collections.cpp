/*
 * Builds the queries and reply documents that account code shares. Replies carry "rep" false and a
 * message on failure; the store's own error text goes to the log, and the user sees a fixed
 * message.
 */
#include "accounts/collections.hpp"

#include "accounts/access.hpp"
#include "common/dates.hpp"
#include "common/log.hpp"
#include "store/mongo_args.hpp"

namespace accounts {

// The level becomes part of the dotted path from RoleMark, where "a.b" would address a nested
// field. The explicit length 3 keeps the NUL among the refused characters.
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

// For anyone but a super user this replaces whatever condition the filter already had on that
// field.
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

common::Document Refusal(std::string_view msg) {
  return common::Document{{"rep", common::Value(false)}, {"msg", common::Value(msg)}};
}

// A write can succeed and still match nothing; that case gets its own message.
common::Document WriteReply(const store::WriteResult& write, std::string_view what) {
  if (write.reached()) return common::Document{{"rep", common::Value(true)}};
  common::LogLine(std::string(what) +
                  " not written: " + (write.ok ? std::string("nothing matched") : write.error));
  return Refusal(write.ok ? kNothingMatched : kWriteFailed);
}

common::Document ListReply(store::ListResult found, std::string_view what) {
  if (found.failed()) {
    common::LogLine(std::string(what) + " not read: " + found.error);
    return Refusal(kStoreUnavailable);
  }
  return common::Document{{"data", common::Value(std::move(found.docs))}};
}

}  // namespace accounts
