#include "consoles/oprd_data.hpp"

namespace consoles {

namespace {

// The menu page each route belongs to: access follows the operator's menu.
constexpr const char* kOprdPage = "/service/oprd/modify";  // operations-data editing

}  // namespace

void RegisterOprdData(web::App& app) {
  app.AddAction<OprdData>(
      "OprdData", {
                      {"/service/oprd/modify", "ModifyData", &OprdData::ModifyData, kOprdPage},
                      {"/service/oprd/find/id", "FindById", &OprdData::FindById, kOprdPage},
                      {"/service/oprd/find/url", "FindByUrl", &OprdData::FindByUrl, kOprdPage},
                      {"/service/oprd/del", "DelData", &OprdData::DelData, kOprdPage},
                      {"/service/oprd/modify/save", "SaveData", &OprdData::SaveData, kOprdPage},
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
