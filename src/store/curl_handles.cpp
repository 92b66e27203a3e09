#include "store/curl_handles.hpp"

#include "store/timeouts.hpp"

namespace store {

void SetTransferLimits(CURL* h) {
  const StoreTimeouts limits = Timeouts();
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>((limits.reply.count() + 999) / 1000));
}

void SetExchangeLimits(CURL* h) {
  const StoreTimeouts limits = Timeouts();
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>((limits.connect + limits.reply).count()));
}

}  // namespace store
