/*
 * Bounds libcurl transfers by the store's time limits, in one of two ways. For a transfer of any
 * length, libcurl's progress callback records in the limits object when the byte count last
 * changed, and aborts once that is too long ago; the error text is then taken from the same
 * object. For a small exchange, fixed limits are set on the handle and no state is kept.
 */
#include "store/curl_handles.hpp"

#include <fmt/format.h>

#include "store/timeouts.hpp"

namespace store {

TransferLimits::TransferLimits(CURL* h)
    : handle_(h), stall_(Timeouts().reply), since_(std::chrono::steady_clock::now()) {
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(Timeouts().connect.count()));
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &TransferLimits::Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
  // libcurl calls the progress function only while this option is 0; its default of 1 would leave
  // the stall unwatched.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

// Called often while bytes flow and about once a second while none do.
int TransferLimits::Progress(void* self, curl_off_t, curl_off_t received, curl_off_t,
                             curl_off_t sent) {
  auto& limits = *static_cast<TransferLimits*>(self);
  const auto now = std::chrono::steady_clock::now();
  curl_off_t connected = 0;
  curl_easy_getinfo(limits.handle_, CURLINFO_CONNECT_TIME_T, &connected);
  // Connecting has its own limit; the stall is counted from the connection on.
  if (connected == 0 || received + sent != limits.moved_) {
    limits.moved_ = received + sent;
    limits.since_ = now;
    return 0;
  }
  if (now - limits.since_ < limits.stall_) return 0;
  limits.stalled_ = true;
  return 1;
}

std::string TransferLimits::Error(CURLcode rc, const char* errbuf) const {
  // An abort by the callback has only a general text in curl, so the stall is named here.
  if (stalled_) return fmt::format("nothing moved for {} ms", stall_.count());
  return errbuf && errbuf[0] ? errbuf : curl_easy_strerror(rc);
}

void SetExchangeLimits(CURL* h) {
  const StoreTimeouts limits = Timeouts();
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>((limits.connect + limits.reply).count()));
}

}  // namespace store
