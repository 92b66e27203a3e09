#include "consoles/app_monitor.hpp"

namespace consoles {

namespace {

// The menu page each route belongs to: access follows the operator's menu.
constexpr const char* kMonitorPage = "/service/app/monitor/list";  // the monitored applications

}  // namespace

void RegisterApp(web::App& app) {
  app.AddAction<App>("App",
                     {
                         {"/service/app/monitor/list", WEB_HANDLER(App::AppList), kMonitorPage},
                         {"/service/app/monitor/create", WEB_HANDLER(App::AppCreate), kMonitorPage},
                         {"/service/app/monitor/edit", WEB_HANDLER(App::AppEdit), kMonitorPage},
                         {"/service/app/monitor/del", WEB_HANDLER(App::AppDel), kMonitorPage},
                     });
}

void App::AppList() {
  NotImplemented();
}
void App::AppCreate() {
  NotImplemented();
}
void App::AppEdit() {
  NotImplemented();
}
void App::AppDel() {
  NotImplemented();
}

}  // namespace consoles
