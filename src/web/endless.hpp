// The graceful-restart listener: serves HTTP so that the process can be replaced by a new copy
// of itself without closing the listening socket (SIGHUP), and stopped without cutting the
// requests being served (SIGINT, SIGTERM).
//
// A process started by a restart gets "-continue" (and, with several servers, "-socketorder=")
// and its listening sockets as descriptors 3, 4, ...; it takes them over and sends SIGTERM to the
// process that started it. A stopping server closes its listener, ends each connection after its
// current request and waits for them, at most DefaultHammerTime (SIGUSR2: not at all).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "web/http.hpp"
#include "web/server.hpp"

namespace web::endless {

inline constexpr std::uint8_t STATE_INIT = 2;
inline constexpr std::uint8_t STATE_RUNNING = 3;
inline constexpr std::uint8_t STATE_SHUTTING_DOWN = 4;
inline constexpr std::uint8_t STATE_TERMINATE = 5;

inline constexpr int PRE_SIGNAL = 0;
inline constexpr int POST_SIGNAL = 1;

// Given to servers made afterwards: set before ListenAndServe.
extern ServerOptions DefaultServerOptions;
// Grace for open connections once a stop began; negative: wait for them however long.
extern std::chrono::milliseconds DefaultHammerTime;

using Hook = std::function<void()>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::string addr, Handler handler, bool is_child, const ServerOptions& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens (or takes the inherited socket over), tells the previous process to stop when this
  // one was started by a restart, and serves until stopped. The error that ended serving (after
  // a stop: "accept tcp ADDR: use of closed network connection"), or the one that prevented
  // listening.
  std::string ListenAndServe();

  std::uint8_t State() const;
  const std::string& Addr() const { return addr_; }

  // A close-on-exec duplicate of the listening socket; -1 with `error` set when not listening.
  int ListenerFile(std::string& error) const;

  // Functions run on the signal thread before (PRE_SIGNAL) and after (POST_SIGNAL) a signal is
  // handled, by signal number. Fill before ListenAndServe.
  std::map<int, std::map<int, std::vector<Hook>>> SignalHooks;

 private:
  std::string Serve();
  void SetState(std::uint8_t state);
  void HandleSignal(int sig);
  void Shutdown();
  void HammerTime(std::chrono::milliseconds delay);
  void EndHammer();

  const std::string addr_;
  const bool is_child_;
  HttpServer http_;

  mutable std::shared_mutex lock_;  // guards state_
  std::uint8_t state_ = STATE_INIT;

  std::mutex hammer_mu_;
  std::condition_variable hammer_cv_;
  std::thread hammer_;
  bool serve_done_ = false;
};

// The program name and arguments as started; read from /proc/self/cmdline when not given.
void SetCommandLine(int argc, const char* const argv[]);

// Reads "-continue" and "-socketorder=" once; any other option prints the options and ends the
// process. NewServer does it too; calling it first in main rejects a bad option before start-up.
void ParseCommandLine();

// Makes and registers a server; hup_hook runs before each SIGHUP is handled.
std::shared_ptr<Server> NewServer(const std::string& addr, Handler handler, Hook hup_hook);

// NewServer, then its ListenAndServe: returns only when serving has ended.
std::string ListenAndServe(const std::string& addr, Handler handler, Hook hup_hook);

}  // namespace web::endless
