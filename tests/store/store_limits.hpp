// Store time limits of one test or one block: set on entry, the earlier ones put back on exit.
// The layers take the limits when their handles and pools are made, so a block around the making
// is enough.
#pragma once

#include "store/timeouts.hpp"

namespace storetest {

class LimitsFor {
 public:
  explicit LimitsFor(store::StoreTimeouts limits) : saved_(store::Timeouts()) {
    store::SetTimeouts(limits);
  }
  ~LimitsFor() { store::SetTimeouts(saved_); }
  LimitsFor(const LimitsFor&) = delete;
  LimitsFor& operator=(const LimitsFor&) = delete;

 private:
  store::StoreTimeouts saved_;
};

}  // namespace storetest
