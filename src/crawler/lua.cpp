#include "crawler/lua.hpp"

namespace crawler {

void RegisterLua(web::App& app) {
  app.AddAction<Lua>("Lua", {
                                {"/lua/spiderwarn", "SpiderWarn", &Lua::SpiderWarn},
                                {"/lua/spideredit", "SpiderEdit", &Lua::SpiderEdit},
                                {"/lua/spiersave", "SpiderSave", &Lua::SpiderSave},
                                {"/lua/spiderupdate", "SpiderUpdate", &Lua::SpiderUpdate},
                                {"/lua/datafind", "DataFind", &Lua::DataFind},
                                {"/lua/searchdata", "SearchData", &Lua::SearchData},
                                {"/lua/dataview", "DataView", &Lua::DataView},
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
