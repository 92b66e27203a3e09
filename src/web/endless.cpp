/*
 * Runs HTTP servers that can hand their listening sockets to a freshly started process of the same
 * program. NewServer registers a server and its socket position; ListenAndServe then subscribes to
 * signals, binds or inherits the socket, and blocks in Serve until the connections are done.
 * SIGHUP starts the next process through Fork, and that process, once listening, sends SIGTERM to
 * this one, which shuts down. The registry, guarded by one mutex, ties servers, positions and
 * command line together; SetCommandLine, if used, must come before the first server is made.
 */
#include "web/endless.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/unique_fd.hpp"
#include "web/endless_flags.hpp"
#include "web/listen.hpp"
#include "web/signal_relay.hpp"
#include "web/spawn.hpp"

namespace web::endless {

ServerOptions DefaultServerOptions;
// Zero ends the wait for connections as soon as shutdown begins; with a negative value no timer is
// started.
std::chrono::milliseconds DefaultHammerTime{60'000};

namespace {

// The process that started this one, taken before start-up: if it is gone by the time this
// process listens, getppid() names whoever adopted us, which must not get the SIGTERM.
const pid_t kStartParent = ::getppid();

void Log(std::string_view message) {
  common::LogLine(fmt::format("{} {}", ::getpid(), message));
}

// Like os.Exit: no destructors run while other threads are busy; buffered output is written.
[[noreturn]] void ExitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

struct Registry {
  std::shared_mutex runningServerReg;
  std::map<std::string, std::shared_ptr<Server>> runningServers;
  std::vector<std::string> runningServersOrder;
  // Address to position among the passed sockets; position 0 is descriptor 3 in the next process,
  // after the standard streams.
  std::map<std::string, int> socketPtrOffsetMap;
  bool runningServersForked = false;

  bool have_command_line = false;
  std::string program;
  std::vector<std::string> args;
  bool parsed = false;
  Flags flags;
};

Registry& Reg() {
  static Registry registry;
  return registry;
}

void ReadProcCommandLine(Registry& reg) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Arguments end in a NUL byte, and an empty one between two NULs is kept as an empty string, so
  // that a restart starts from the same list.
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    parts.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!parts.empty()) {
    reg.program = parts.front();
    reg.args.assign(parts.begin() + 1, parts.end());
  }
  reg.have_command_line = true;
}

// Under the write lock.
void ParseLocked(Registry& reg) {
  if (reg.parsed) return;
  if (!reg.have_command_line) ReadProcCommandLine(reg);
  const FlagsParse result = ParseFlags(reg.program, reg.args);
  if (result.exit_status) {
    std::fputs(result.message.c_str(), stderr);
    // When the parser asks for an exit the process ends here, so callers such as NewServer may not
    // return.
    ExitNow(*result.exit_status);
  }
  reg.flags = result.flags;
  reg.parsed = true;
}

// Starts the next process with every server's listening socket. A second call in the same
// process is refused: the first successor already holds the sockets.
std::string Fork() {
  auto& reg = Reg();
  std::unique_lock lock(reg.runningServerReg);
  // The flag is tested and set under the write lock, so when several servers react to one SIGHUP
  // only the first starts a process.
  if (reg.runningServersForked) return "Another process already forked. Ignoring this one.";
  reg.runningServersForked = true;

  const std::size_t n = reg.runningServers.size();
  std::vector<common::UniqueFd> files(n);
  std::vector<std::string> addresses(n);
  for (const auto& [addr, server] : reg.runningServers) {
    const auto pos = reg.socketPtrOffsetMap.find(addr);
    if (pos == reg.socketPtrOffsetMap.end() || pos->second < 0 ||
        static_cast<std::size_t>(pos->second) >= n) {
      return "no socket position for " + addr;
    }
    std::string error;
    const int fd = server->ListenerFile(error);
    if (fd < 0) return error;
    // Sockets are placed by position, not in map order, because the next process looks for each
    // address at 3 plus its position. The files vector keeps ownership and must outlive the spawn,
    // as fds holds bare numbers.
    files[pos->second] = common::UniqueFd(fd);
    addresses[pos->second] = addr;
  }
  std::vector<int> fds;
  for (const auto& f : files) fds.push_back(f.get());

  pid_t pid = 0;
  const std::string error =
      SpawnWithSockets(reg.program, RestartArgs(reg.args, addresses), fds, pid);
  // A failed launch ends this process with status 1, unlike the errors above, which are returned
  // and logged by HandleSignal.
  if (!error.empty()) {
    Log("Restart: Failed to launch, error: " + error);
    ExitNow(1);
  }
  return {};
}

}  // namespace

Server::Server(std::string addr, Handler handler, bool is_child, const ServerOptions& options)
    : addr_(std::move(addr)), is_child_(is_child), http_(std::move(handler), options) {}

Server::~Server() {
  EndHammer();
  http_.Stop();
}

std::uint8_t Server::State() const {
  std::shared_lock lock(lock_);
  return state_;
}

void Server::SetState(std::uint8_t state) {
  std::unique_lock lock(lock_);
  state_ = state;
}

int Server::ListenerFile(std::string& error) const {
  std::error_code ec;
  const int fd = http_.DupListener(ec);
  if (fd < 0) error = "listener file: " + ec.message();
  return fd;
}

std::string Server::ListenAndServe() {
  const auto self = shared_from_this();
  // The handler holds its own shared_ptr, so the server stays alive while it can be called.
  // shared_from_this needs a server already owned by a shared_ptr, as NewServer makes it.
  const auto subscription = SubscribeSignals([self](int sig) { self->HandleSignal(sig); });

  const std::string laddr = addr_.empty() ? ":http" : addr_;
  Listening listening;
  if (is_child_) {
    int offset = 0;
    {
      auto& reg = Reg();
      std::shared_lock lock(reg.runningServerReg);
      if (!reg.socketPtrOffsetMap.empty()) {
        const auto it = reg.socketPtrOffsetMap.find(laddr);
        offset = it == reg.socketPtrOffsetMap.end() ? 0 : it->second;
      }
    }
    listening = InheritedListener(3 + offset);
    if (!listening.fd) listening.error = "net.FileListener error: " + listening.error;
  } else {
    listening = ListenTcp(laddr);
    if (!listening.fd) listening.error = "net.Listen error: " + listening.error;
  }
  if (listening.fd) {
    if (auto error = http_.Start(listening.fd.release()); !error.empty()) {
      listening.error = "net.FileListener error: " + error;
    }
  }
  if (!listening.error.empty()) {
    Log(listening.error);
    UnsubscribeSignals(subscription);
    return listening.error;
  }

  if (is_child_) {
    const pid_t parent = ::getppid();
    // The old process is told to stop only now that this one has started on the socket, so the
    // address is not left without a listener in between. Parent 1 is never signalled.
    if (parent > 1 && parent == kStartParent) {
      if (::kill(parent, SIGTERM) != 0) {
        Log(fmt::format("failed to stop the previous process {}: {}", parent,
                        std::strerror(errno)));
      }
    } else {
      Log("the previous process has already ended");
    }
  }

  Log(addr_);
  // With port 0 the system chooses the port; this line names the one bound.
  Log("listening on " + http_.ListenerAddress());
  std::string result = Serve();
  UnsubscribeSignals(subscription);
  return result;
}

std::string Server::Serve() {
  SetState(STATE_RUNNING);
  std::string error = http_.WaitAcceptEnd();
  Log("Waiting for connections to finish...");
  http_.WaitConnections();
  SetState(STATE_TERMINATE);
  Log("Serve() returning...");
  // Wakes the timer thread at once rather than letting Serve wait out the rest of the delay.
  EndHammer();
  http_.Stop();
  return error;
}

void Server::HandleSignal(int sig) {
  const auto run_hooks = [&](int moment) {
    const auto m = SignalHooks.find(moment);
    if (m == SignalHooks.end()) return;
    const auto s = m->second.find(sig);
    if (s == m->second.end()) return;
    for (const auto& hook : s->second) {
      if (hook) hook();
    }
  };
  run_hooks(PRE_SIGNAL);
  switch (sig) {
    case SIGHUP:
      Log("Received SIGHUP. forking.");
      if (const auto error = Fork(); !error.empty()) Log("Fork err: " + error);
      break;
    case SIGUSR1:
      Log("Received SIGUSR1.");
      break;
    case SIGUSR2:
      Log("Received SIGUSR2.");
      // With no delay this cuts the wait short, but only if shutdown has begun; otherwise
      // HammerTime returns without effect.
      HammerTime(std::chrono::milliseconds{0});
      break;
    case SIGINT:
      Log("Received SIGINT.");
      Shutdown();
      break;
    case SIGTERM:
      Log("Received SIGTERM.");
      Shutdown();
      break;
    case SIGTSTP:
      Log("Received SIGTSTP.");
      break;
    default:
      Log(fmt::format("Received {}: nothing i care about...\n", strsignal(sig)));
  }
  run_hooks(POST_SIGNAL);
}

void Server::Shutdown() {
  {
    std::unique_lock lock(lock_);
    // Only the first call gets past this, so a second SIGTERM does nothing and hammer_ is not
    // assigned twice; assigning over a joinable thread would end the program.
    if (state_ != STATE_RUNNING) return;
    state_ = STATE_SHUTTING_DOWN;
  }
  if (DefaultHammerTime.count() >= 0) {
    std::lock_guard lock(hammer_mu_);
    // If Serve has already finished, a thread started now would not be joined by it.
    if (!serve_done_) {
      const auto delay = DefaultHammerTime;
      hammer_ = std::thread([this, delay] { HammerTime(delay); });
    }
  }
  http_.SetKeepAlivesEnabled(false);
  if (const auto ec = http_.CloseListener()) {
    Log("Listener.Close() error: " + ec.message());
  } else {
    Log(http_.ListenerAddress() + " Listener closed.");
  }
}

void Server::HammerTime(std::chrono::milliseconds delay) {
  if (State() != STATE_SHUTTING_DOWN) return;
  if (delay.count() > 0) {
    std::unique_lock lock(hammer_mu_);
    // True means serving ended within the delay, so there is nothing to force; on timeout the code
    // goes on to release the wait.
    if (hammer_cv_.wait_for(lock, delay, [&] { return serve_done_; })) return;
  }
  Log("[STOP - Hammer Time] Forcefully shutting down parent");
  http_.ReleaseWait();
}

void Server::EndHammer() {
  std::thread hammer;
  {
    std::lock_guard lock(hammer_mu_);
    serve_done_ = true;
    // The thread is moved out under the lock but joined outside it, because HammerTime must take
    // the same mutex again to leave its wait. A second call, from the destructor, finds no thread
    // and only sets the flag again.
    hammer = std::move(hammer_);
  }
  hammer_cv_.notify_all();
  if (hammer.joinable()) hammer.join();
}

void SetCommandLine(int argc, const char* const argv[]) {
  auto& reg = Reg();
  std::unique_lock lock(reg.runningServerReg);
  reg.program = argc > 0 ? argv[0] : "";
  reg.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  reg.have_command_line = true;
}

void ParseCommandLine() {
  auto& reg = Reg();
  std::unique_lock lock(reg.runningServerReg);
  ParseLocked(reg);
}

std::shared_ptr<Server> NewServer(const std::string& addr, Handler handler, Hook hup_hook) {
  auto& reg = Reg();
  std::unique_lock lock(reg.runningServerReg);
  ParseLocked(reg);
  if (!reg.flags.socketOrder.empty()) {
    for (const auto& [a, i] : SocketOrderOffsets(reg.flags.socketOrder)) {
      reg.socketPtrOffsetMap[a] = i;
    }
  } else {
    // Without an inherited order, positions follow creation: the first server gets 0, the second
    // 1.
    reg.socketPtrOffsetMap[addr] = static_cast<int>(reg.runningServersOrder.size());
  }

  auto server =
      std::make_shared<Server>(addr, std::move(handler), reg.flags.isChild, DefaultServerOptions);
  auto& hooks = server->SignalHooks;
  hooks[PRE_SIGNAL][SIGHUP] = {std::move(hup_hook)};
  hooks[PRE_SIGNAL][SIGUSR1] = {};
  hooks[PRE_SIGNAL][SIGUSR2] = {};
  hooks[POST_SIGNAL][SIGHUP] = {};
  hooks[POST_SIGNAL][SIGUSR1] = {};
  hooks[POST_SIGNAL][SIGUSR2] = {};

  reg.runningServersOrder.push_back(addr);
  reg.runningServers[addr] = server;
  return server;
}

std::string ListenAndServe(const std::string& addr, Handler handler, Hook hup_hook) {
  return NewServer(addr, std::move(handler), std::move(hup_hook))->ListenAndServe();
}

}  // namespace web::endless
