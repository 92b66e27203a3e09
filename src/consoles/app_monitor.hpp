// Action type App: the registry of monitored applications.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/value.hpp"
#include "web/app.hpp"

namespace consoles {

class App : public web::Action {
 public:
  using web::Action::Action;

  void AppList();
  void AppCreate();
  void AppEdit();
  void AppDel();
  // An operator's check of one application now, on this process, without mail.
  void AppCheck();
};

// Registers the routes of App with the application, in table order.
void RegisterApp(web::App& app);
// Registers the routes of ours on the registry page, apart from the table's.
void RegisterAppTools(web::App& app);

// An application as the page sends it ("data" of the form, decoded).
struct AppFields {
  std::string name, ip, leader, mail, timing;
  std::int64_t port = 0;  // 0 when the port piece is no number
  std::int64_t stype = 0;
  std::int64_t status = 0;  // for a change only; 0 when absent
};

// Nothing when the name is empty or ip_port has no ":" (no port to check).
std::optional<AppFields> ReadAppFields(const common::Value& data);

// The first piece of a notification mail field (addresses separated by ",") that is no address,
// "" when every piece is one. Empty pieces are skipped: an empty field sends no alert mail.
std::string BadMailAddress(std::string_view field);

}  // namespace consoles
