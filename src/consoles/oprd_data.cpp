#include "consoles/oprd_data.hpp"

namespace consoles {

void RegisterOprdData(web::App& app) {
  app.AddAction<OprdData>("OprdData",
                          {
                              {"/service/oprd/modify", "ModifyData", &OprdData::ModifyData},
                              {"/service/oprd/find/id", "FindById", &OprdData::FindById},
                              {"/service/oprd/find/url", "FindByUrl", &OprdData::FindByUrl},
                              {"/service/oprd/del", "DelData", &OprdData::DelData},
                              {"/service/oprd/modify/save", "SaveData", &OprdData::SaveData},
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
