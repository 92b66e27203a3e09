#include "crawler/lua.hpp"

namespace crawler {

namespace {

// The menu page each route belongs to: access follows the operator's menu.
constexpr const char* kWarningPage = "/lua/spiderwarn";   // crawler warnings
constexpr const char* kDataSearchPage = "/lua/datafind";  // the cross-collection data search

}  // namespace

// Routes that read a store run on the handler pool; a fault ends a route with what it wrote.
// Handling a warning changes data: POST only.
void RegisterLua(web::App& app) {
  using web::kContained, web::kInline, web::kPostOnly;
  app.AddAction<Lua>(
      "Lua",
      {
          {"/lua/spiderwarn", WEB_HANDLER(Lua::SpiderWarn), kWarningPage, kContained},
          {"/lua/spideredit", WEB_HANDLER(Lua::SpiderEdit), kWarningPage, kContained},
          {"/lua/spiersave", WEB_HANDLER(Lua::SpiderSave), kWarningPage, kContained | kPostOnly},
          {"/lua/spiderupdate", WEB_HANDLER(Lua::SpiderUpdate), kWarningPage,
           kContained | kPostOnly},
          {"/lua/datafind", WEB_HANDLER(Lua::DataFind), kDataSearchPage, kInline | kContained},
          {"/lua/searchdata", WEB_HANDLER(Lua::SearchData), kDataSearchPage, kContained},
          {"/lua/dataview", WEB_HANDLER(Lua::DataView), kDataSearchPage, kContained},
      });
}

}  // namespace crawler
