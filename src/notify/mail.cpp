/*
 * Builds alert texts, sends them as one HTTP GET through libcurl and turns the outcome into a
 * store::SendResult. SendMail checks the api, performs the request and judges the status;
 * MailAlert wraps it for callers that need a failure logged and nothing more. The two alert
 * builders just format text and send nothing themselves.
 */
#include "notify/mail.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/dates.hpp"
#include "common/log.hpp"
#include "store/curl_handles.hpp"

namespace notify {

namespace {

// libcurl may call this several times for one reply, so it appends. A return other than the number
// of bytes handed in makes libcurl abort the transfer.
std::size_t Append(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

// Escaping keeps the values apart: a title of "A&B" goes out as A%26B and does not start a new
// parameter. The api is put in as it stands, so it must bring no query of its own.
std::string MailUrl(std::string_view api, std::string_view to, std::string_view title,
                    std::string_view body) {
  return fmt::format("{}?to={}&title={}&body={}", api, common::QueryEscape(to),
                     common::QueryEscape(title), common::QueryEscape(body));
}

store::SendResult SendMail(std::string_view api, std::string_view name, std::string_view to,
                           std::string_view title, std::string_view body) {
  if (api.empty()) return store::SendResult::Failed("no mail service: setting jkmail.api is unset");
  if (!api.starts_with("http://") && !api.starts_with("https://")) {
    return store::SendResult::Failed("setting jkmail.api is no http or https URL");
  }
  static std::once_flag once;
  // The global setup has to come before the handle below; call_once runs it a single time even
  // when several threads mail at once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  store::CurlEasy h(curl_easy_init());
  if (!h) return store::SendResult::Failed("no HTTP handle");
  const std::string url = MailUrl(api, to, title, body);
  std::string reply;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which do not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The sweep sends its alerts one after the other: a silent service must not hold it long.
  store::SetExchangeLimits(c);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  // This catches transport trouble; an HTTP error status by itself still gives CURLE_OK, so the
  // status is judged separately below.
  if (const CURLcode code = curl_easy_perform(c); code != CURLE_OK) {
    return store::SendResult::Failed(fmt::format("mail service: {}", curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Logged before the status is judged, so the reply that came with a refusal is kept too.
  common::Debug("send mail ...", std::string(name), std::string(to), reply);
  if (status < 200 || status > 299) {
    return store::SendResult::Failed(fmt::format("the mail service answered {}", status));
  }
  return store::SendResult::Sent();
}

void MailAlert(std::string_view api, std::string_view name, std::string_view to,
               const Alert& alert) {
  const store::SendResult sent = SendMail(api, name, to, alert.title, alert.body);
  // The result ends here: the caller is not told of the failure and goes on.
  if (!sent.sent) {
    common::LogLine(
        fmt::format("monitor: the alert \"{}\" was not mailed: {}", alert.title, sent.error));
  }
}

std::string ClockTime(std::int64_t unix_seconds) {
  return common::FormatDateByInt64(unix_seconds, "hh:mm");
}

Alert UnansweredProbeAlert(std::string_view name, std::string_view address, std::int64_t sent) {
  return {
      fmt::format("数据处理程序异常监控通知--{}", name),
      fmt::format("应用：{}，ip-port：{}，监控通信未成功，检测异常时间{}，请负责人检查程序并处理。",
                  name, address, ClockTime(sent))};
}

Alert FailedConnectionAlert(std::string_view name, std::string_view address, std::int64_t checked) {
  return {
      fmt::format("Veltro维护平台异常监控通知--{}", name),
      fmt::format("服务：{}，ip-port：{}，监控通信未成功，检测异常时间{}，请负责人检查服务并处理。",
                  name, address, ClockTime(checked))};
}

}  // namespace notify
