#include "crawler/lua.hpp"

namespace crawler {

namespace {

// The menu page each route belongs to: access follows the operator's menu.
constexpr const char* kWarningPage = "/lua/spiderwarn";   // crawler warnings
constexpr const char* kDataSearchPage = "/lua/datafind";  // the cross-collection data search

}  // namespace

void RegisterLua(web::App& app) {
  app.AddAction<Lua>("Lua",
                     {
                         {"/lua/spiderwarn", "SpiderWarn", &Lua::SpiderWarn, kWarningPage},
                         {"/lua/spideredit", "SpiderEdit", &Lua::SpiderEdit, kWarningPage},
                         {"/lua/spiersave", "SpiderSave", &Lua::SpiderSave, kWarningPage},
                         {"/lua/spiderupdate", "SpiderUpdate", &Lua::SpiderUpdate, kWarningPage},
                         {"/lua/datafind", "DataFind", &Lua::DataFind, kDataSearchPage},
                         {"/lua/searchdata", "SearchData", &Lua::SearchData, kDataSearchPage},
                         {"/lua/dataview", "DataView", &Lua::DataView, kDataSearchPage},
                     });
}

void Lua::SpiderWarn() {
  NotImplemented();
}
void Lua::SpiderEdit() {
  NotImplemented();
}
void Lua::SpiderSave() {
  NotImplemented();
}
void Lua::SpiderUpdate() {
  NotImplemented();
}
void Lua::DataFind() {
  NotImplemented();
}
void Lua::SearchData() {
  NotImplemented();
}
void Lua::DataView() {
  NotImplemented();
}

}  // namespace crawler
