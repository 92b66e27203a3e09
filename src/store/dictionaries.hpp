// The reference dictionaries of the publishing form: regions, information types, buyer classes
// and business scopes, read once from the main store at start-up and read-only afterwards.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace store {

using TextLists = std::map<std::string, std::vector<std::string>, std::less<>>;

extern std::vector<std::string> Province;    // "code_city" brief, in read order
extern TextLists ProvinceCitys;              // province -> its city names
extern TextLists CityDistricts;              // city -> its districts; a later city of the name wins
extern std::vector<std::string> TopTypeArr;  // "code_infotype" name, in read order
extern TextLists SubTypeMap;                 // type -> its subtypes
extern std::vector<std::string> BuyerClass;  // "code_buyerclass" name, in read order
extern common::Document ScopeClassMap;       // scope name ("" when not text) -> child as stored

// Each reads its whole collection of Mgo in _id order. A record of the wrong shape is skipped as
// a whole (one log line naming the collection and the _id); the others load. An unreachable store
// leaves the dictionary empty.
void initCitys();
void initInfoType();
void initBuyerClass();
void initScopeClass();

}  // namespace store
