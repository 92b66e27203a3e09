#include "crawler/lua.hpp"

namespace crawler {

namespace {

// The menu page each route belongs to: access follows the operator's menu.
constexpr const char* kWarningPage = "/lua/spiderwarn";   // crawler warnings
constexpr const char* kDataSearchPage = "/lua/datafind";  // the cross-collection data search

}  // namespace

void RegisterLua(web::App& app) {
  app.AddAction<Lua>("Lua", {
                                {"/lua/spiderwarn", WEB_HANDLER(Lua::SpiderWarn), kWarningPage},
                                {"/lua/spideredit", WEB_HANDLER(Lua::SpiderEdit), kWarningPage},
                                {"/lua/spiersave", WEB_HANDLER(Lua::SpiderSave), kWarningPage},
                                {"/lua/spiderupdate", WEB_HANDLER(Lua::SpiderUpdate), kWarningPage},
                                {"/lua/datafind", WEB_HANDLER(Lua::DataFind), kDataSearchPage},
                                {"/lua/searchdata", WEB_HANDLER(Lua::SearchData), kDataSearchPage},
                                {"/lua/dataview", WEB_HANDLER(Lua::DataView), kDataSearchPage},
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
