// Editing and saving one record.
#pragma once

#include <string>
#include <string_view>

#include "common/value.hpp"
#include "store/result.hpp"

namespace records {

// The company ids for the names in the document's s_winner (separated by ","), in order, "-"
// for a name without one. Names are looked up in the "qyxy_id" cache, then in the company
// register, whose answer is cached. Failed when the register could not be read for a name.
store::Read<common::List> CompanyIds(const common::Document& doc);
// CompanyIds with a failed register read giving no ids.
common::List companyFun(const common::Document& doc);

// A body text as the page sent it through the filtered read: the filter's "&#60;" and "&#62;"
// turned back into angle brackets, line feeds stored as "</br>".
std::string RestoreBody(std::string_view text);

}  // namespace records
