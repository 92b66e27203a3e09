#include "consoles/app_monitor.hpp"

namespace consoles {

void RegisterApp(web::App& app) {
  app.AddAction<App>("App", {
                                {"/service/app/monitor/list", "AppList", &App::AppList},
                                {"/service/app/monitor/create", "AppCreate", &App::AppCreate},
                                {"/service/app/monitor/edit", "AppEdit", &App::AppEdit},
                                {"/service/app/monitor/del", "AppDel", &App::AppDel},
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
