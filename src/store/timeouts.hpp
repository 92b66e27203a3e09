// The time limits of every call to a store, an index, the object store, the upload service and
// the mail service: one for connecting and one for each reply. A store that stops answering then
// costs a request a few seconds and a failure reply, never a handler thread for good.
#pragma once

#include <chrono>

#include "common/value.hpp"

namespace store {

struct StoreTimeouts {
  std::chrono::milliseconds connect{3000};  // opening a connection, choosing a server
  std::chrono::milliseconds reply{5000};    // each reply; also a wait for a pooled connection
};

// "store_connect_timeout_ms" and "store_reply_timeout_ms" of the configuration; a missing value
// or one below 1 takes the default;
// values above ten minutes count as ten minutes.
StoreTimeouts ReadStoreTimeouts(const common::Value& config);

// The limits in force. Set once at start-up, before the stores are opened: the layers take them
// when their handles and pools are made (the HTTP layers at each request).
StoreTimeouts Timeouts();
void SetTimeouts(StoreTimeouts timeouts);

}  // namespace store
