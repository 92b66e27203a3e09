// Ownership of libcurl handles, shared by every layer that speaks HTTP.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

namespace store {

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

using CurlEasy = std::unique_ptr<CURL, CurlFree>;
using CurlUrl = std::unique_ptr<CURLU, CurlFree>;

// Request headers; a line that cannot be added (out of memory) leaves the list as it was.
struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  bool Add(const char* line) {
    curl_slist* grown = curl_slist_append(list, line);
    if (grown) list = grown;
    return grown != nullptr;
  }
};

// The store limits (store/timeouts.hpp) on a transfer of any size: connecting within the
// connect limit, and, once connected, no stretch longer than the reply limit in which nothing
// moves either way, such as a wait for the reply. A body that keeps flowing is not cut. Set on
// the handle by the constructor; must outlive the transfer. (curl's own low-speed limit
// averages the speed over five seconds, so a stall after a burst went unseen for that long.)
class TransferLimits {
 public:
  explicit TransferLimits(CURL* h);
  TransferLimits(const TransferLimits&) = delete;
  TransferLimits& operator=(const TransferLimits&) = delete;

  // The error text of a failed transfer: the stall when it was one, else curl's own text.
  std::string Error(CURLcode rc, const char* errbuf) const;

 private:
  static int Progress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent);

  CURL* handle_;
  std::chrono::milliseconds stall_;
  curl_off_t moved_ = 0;
  std::chrono::steady_clock::time_point since_;
  bool stalled_ = false;
};

// The store limits on a small exchange: connecting within the connect limit, the whole exchange
// within the connect and the reply limit together.
void SetExchangeLimits(CURL* h);

}  // namespace store
