#include "consoles/oprd_data.hpp"

namespace consoles {

namespace {

// The menu page each route belongs to: access follows the operator's menu.
constexpr const char* kOprdPage = "/service/oprd/modify";  // operations-data editing

}  // namespace

void RegisterOprdData(web::App& app) {
  app.AddAction<OprdData>(
      "OprdData", {
                      {"/service/oprd/modify", WEB_HANDLER(OprdData::ModifyData), kOprdPage},
                      {"/service/oprd/find/id", WEB_HANDLER(OprdData::FindById), kOprdPage},
                      {"/service/oprd/find/url", WEB_HANDLER(OprdData::FindByUrl), kOprdPage},
                      {"/service/oprd/del", WEB_HANDLER(OprdData::DelData), kOprdPage},
                      {"/service/oprd/modify/save", WEB_HANDLER(OprdData::SaveData), kOprdPage},
                  });
}

void OprdData::ModifyData() {
  NotImplemented();
}
void OprdData::FindById() {
  NotImplemented();
}
void OprdData::FindByUrl() {
  NotImplemented();
}
void OprdData::DelData() {
  NotImplemented();
}
void OprdData::SaveData() {
  NotImplemented();
}

}  // namespace consoles
