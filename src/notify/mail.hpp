// Alert mails through the HTTP mail service: one GET with the recipients, title and body. A send
// says whether the service took the mail (store::SendResult); an alert that was not mailed is
// logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/result.hpp"

namespace notify {

// api + "?to=" + to + "&title=" + title + "&body=" + body, the three values query-escaped.
std::string MailUrl(std::string_view api, std::string_view to, std::string_view title,
                    std::string_view body);

// Sends the mail and writes the service's reply to the debug log with the application's name
// and the recipients. Sent when the service answered with a status of 2xx; failed, with the
// reason, for an api that is no http or https URL (setting jkmail.api unset or wrong), a service
// that cannot be reached or does not answer within the store limits, and any other status.
[[nodiscard]] store::SendResult SendMail(std::string_view api, std::string_view name,
                                         std::string_view to, std::string_view title,
                                         std::string_view body);

struct Alert {
  std::string title;
  std::string body;
};

// Mails an alert of the monitor to `to`; one that does not go out is logged with its title and
// the reason, since the alert has no other way to the operators.
void MailAlert(std::string_view api, std::string_view name, std::string_view to,
               const Alert& alert);

// The alert for a monitor probe that stayed unanswered: the application, the probed address
// ("ip:port") and the local time of day (hh:mm) at which the probe was first sent.
Alert UnansweredProbeAlert(std::string_view name, std::string_view address, std::int64_t sent);

// The alert for a service that refused three connection attempts: the service, the address
// ("ip:port") and the local time of day (hh:mm) of the check.
Alert FailedConnectionAlert(std::string_view name, std::string_view address, std::int64_t checked);

// The local time of day of a Unix time as hh:mm.
std::string ClockTime(std::int64_t unix_seconds);

}  // namespace notify
