// The super user's page of the outbox: the side effects waiting to be tried again, and those past
// the maximum age, by record, with "重试" (try again now) and "丢弃" (discard) for each.
//
//   GET  /service/outbox          the page (the diagnostics' access: super user only)
//   POST /service/outbox/retry    id: the entry waits again, due now, its age counted from now
//   POST /service/outbox/discard  id: the entry is removed untried
//
// The actions answer {"rep": true} when the entry was there, else {"rep": false, "msg": why}.
#pragma once

#include "web/app.hpp"

namespace consoles {

class OutboxPage : public web::Action {
 public:
  using web::Action::Action;

  void List();
  void Retry();
  void Discard();
};

void RegisterOutboxPage(web::App& app);

}  // namespace consoles
