// Ownership of libcurl handles, shared by every layer that speaks HTTP.
#pragma once

#include <curl/curl.h>

#include <memory>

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
// connect limit, and no stretch longer than the reply limit (rounded up to whole seconds) in
// which nothing moves, such as a wait for the reply. A body that keeps flowing is not cut.
void SetTransferLimits(CURL* h);

// The store limits on a small exchange: connecting within the connect limit, the whole exchange
// within the connect and the reply limit together.
void SetExchangeLimits(CURL* h);

}  // namespace store
