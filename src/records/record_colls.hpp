// The collections that hold bidding records. Routes that take a collection name from the request
// (edit, save, delete, duplicate flag) reach these only: any other name of the records database
// (the modification history, a log, a system collection) is refused before it is read or written.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace records {

// What a route answers for any other name.
inline constexpr std::string_view kBadColl = "集合名不正确";

using CollSet = std::set<std::string, std::less<>>;

// The record collections a configuration names: vtmgo.vtcollname1 and vtmgo.vtcollname2,
// "bidding" and "bidding_back", and the texts of the list "record_colls". Empty names, names with
// "$" or NUL and "system." names are never record collections and are left out (with a log line
// for an entry of the list).
CollSet RecordCollections(const common::Value& config);

// Takes the record collections of the configuration; called once by the start-up thread. Until
// then no name is a record collection.
void LoadRecordColls(const common::Value& config);

// True when coll is a record collection.
bool IsRecordColl(std::string_view coll);

}  // namespace records
