// The reply of the consoles' table pages.
#pragma once

#include <string_view>

#include "common/value.hpp"
#include "store/mongo_sim.hpp"
#include "web/list_page.hpp"

namespace consoles {

// Counts the matches, reads the page in store order and answers the table: "data", "draw",
// "rep" true and both counts; an empty page only "rep" false and "未查询到数据"; a count or a page
// that could not be read web::ListError.
common::Value ListReply(const store::MongodbSim& store, std::string_view coll,
                        const common::Value& query, const common::Value& fields,
                        const web::ListPage& page);

}  // namespace consoles
