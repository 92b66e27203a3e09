#include "consoles/vt_data.hpp"

namespace consoles {

namespace {

// The menu page each route belongs to: access follows the operator's menu.
constexpr const char* kFinderPage = "/service/vt/find";  // the information finder
constexpr const char* kSitePage = "/service/vt/site";    // the site list

}  // namespace

void RegisterVtData(web::App& app) {
  app.AddAction<VtData>("VtData",
                        {
                            {"/service/vt/find", WEB_HANDLER(VtData::FindData), kFinderPage},
                            {"/service/vt/find/info", WEB_HANDLER(VtData::FindInfo), kFinderPage},
                            {"/service/vt/site", WEB_HANDLER(VtData::FindSite), kSitePage},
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
