// Process-wide catching of the listener's signals. A signal handler may do almost nothing, so it
// only writes the signal number to a pipe; one thread reads the pipe and hands each signal to
// every subscriber, in order. Handlers are installed with SA_RESTART, so that the calls other
// threads are blocked in (store clients, sockets) are not broken off.
#pragma once

#include <cstdint>
#include <functional>

namespace web::endless {

// SIGHUP, SIGUSR1, SIGUSR2, SIGINT, SIGTERM, SIGTSTP.
inline constexpr int kHookableSignals[] = {1, 10, 12, 2, 15, 20};

using SignalSink = std::function<void(int)>;

// The first subscriber installs the handlers; after the last one leaves the signals take their
// default actions again.
std::uint64_t SubscribeSignals(SignalSink sink);
void UnsubscribeSignals(std::uint64_t id);

}  // namespace web::endless
