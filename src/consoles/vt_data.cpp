#include "consoles/vt_data.hpp"

namespace consoles {

void RegisterVtData(web::App& app) {
  app.AddAction<VtData>("VtData", {
                                      {"/service/vt/find", "FindData", &VtData::FindData},
                                      {"/service/vt/find/info", "FindInfo", &VtData::FindInfo},
                                      {"/service/vt/site", "FindSite", &VtData::FindSite},
                                  });
}

void VtData::FindData() {
  NotImplemented();
}
void VtData::FindInfo() {
  NotImplemented();
}
void VtData::FindSite() {
  NotImplemented();
}

}  // namespace consoles
