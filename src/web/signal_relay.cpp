#include "web/signal_relay.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.hpp"

namespace web::endless {

namespace {

// Set once, before any handler can run.
int g_signal_pipe = -1;

extern "C" void RelaySignal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const auto n = ::write(g_signal_pipe, &byte, 1);
  errno = saved;
}

// A byte no signal has: tells the relay thread to end.
constexpr unsigned char kStopByte = 0;

struct Relay {
  std::mutex mu;
  std::map<std::uint64_t, SignalSink> sinks;
  std::uint64_t next_id = 1;
  bool installed = false;
  int read_fd = -1;
  int write_fd = -1;
  std::thread thread;
};

// The relay thread holds the relay too, so that it outlives the static at exit.
std::shared_ptr<Relay> TheRelay() {
  static const auto relay = std::make_shared<Relay>();
  return relay;
}

void RelayLoop(std::shared_ptr<Relay> relay) {
  unsigned char buf[64];
  for (;;) {
    const ssize_t n = ::read(relay->read_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == kStopByte) return;
      std::vector<SignalSink> sinks;
      {
        std::lock_guard lock(relay->mu);
        for (const auto& [_, sink] : relay->sinks) sinks.push_back(sink);
      }
      for (const auto& sink : sinks) common::Catch([&] { sink(buf[i]); });
    }
  }
}

void SetHandlers(bool relay) {
  struct sigaction sa {};
  sa.sa_handler = relay ? RelaySignal : SIG_DFL;
  sa.sa_flags = relay ? SA_RESTART : 0;
  sigfillset(&sa.sa_mask);
  for (const int sig : kHookableSignals) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

std::uint64_t SubscribeSignals(SignalSink sink) {
  const auto relay = TheRelay();
  std::lock_guard lock(relay->mu);
  if (relay->read_fd < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      common::LogLine("signals: pipe: " + std::string(std::strerror(errno)));
      return 0;
    }
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);  // a full pipe drops a signal, never blocks a handler
    relay->read_fd = fds[0];
    relay->write_fd = fds[1];
    g_signal_pipe = fds[1];
  }
  if (!relay->thread.joinable()) relay->thread = std::thread(RelayLoop, relay);
  const auto id = relay->next_id++;
  relay->sinks.emplace(id, std::move(sink));
  if (!relay->installed) {
    SetHandlers(true);
    relay->installed = true;
  }
  return id;
}

void UnsubscribeSignals(std::uint64_t id) {
  const auto relay = TheRelay();
  std::thread ending;
  {
    std::lock_guard lock(relay->mu);
    relay->sinks.erase(id);
    if (!relay->sinks.empty()) return;
    if (relay->installed) {
      SetHandlers(false);
      relay->installed = false;
    }
    // Nobody listens: the relay thread ends (the next subscription starts another).
    if (!relay->thread.joinable() || relay->thread.get_id() == std::this_thread::get_id()) return;
    const unsigned char stop = kStopByte;
    if (::write(relay->write_fd, &stop, 1) != 1) return;
    ending = std::move(relay->thread);
  }
  ending.join();  // the pipe stays for the next subscription
}

}  // namespace web::endless
