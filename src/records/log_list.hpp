// The table pages of the repair logs: one page of a log collection, newest first.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/value.hpp"
#include "store/mongo_sim.hpp"
#include "web/action.hpp"

namespace records {

// A query matching entries whose named fields hold the text as a substring (the text taken
// literally, never as a pattern); null, matching every entry, for an empty text.
common::Value ContainsText(std::initializer_list<std::string_view> fields, std::string_view text);

// "search[value]" of the List-page request with blanks trimmed.
std::string SearchText(const web::Action& action);

// Answers the List-page request with one page of coll on store, matching query and sorted by
// sort_field descending: draw, data, recordsFiltered = recordsTotal = the count (an empty page
// with count 0 when the store fails).
void ServeLogPage(web::Action& action, const store::MongodbSim& store, std::string_view coll,
                  const common::Value& query, std::string_view sort_field);

}  // namespace records
