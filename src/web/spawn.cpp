/*
 * Starts a child process with posix_spawnp and hands it the listed sockets under fixed descriptor
 * numbers. The parent first copies the sockets, then records what the child must do to its
 * descriptors and signals, and only then spawns. A failure to copy or to spawn comes back as text,
 * and an empty string means the child was started.
 */
#include "web/spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "common/unique_fd.hpp"
#include "web/signal_relay.hpp"

extern char** environ;

namespace web::endless {

namespace {

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct Attributes {
  posix_spawnattr_t attr;
  Attributes() { posix_spawnattr_init(&attr); }
  ~Attributes() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

std::string SpawnWithSockets(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<int>& sockets, pid_t& pid) {
  const int first_free = 3 + static_cast<int>(sockets.size());
  // Copies above every target number, so that placing one socket never overwrites another and
  // dup2 always makes a descriptor that survives exec.
  std::vector<common::UniqueFd> copies;
  for (const int fd : sockets) {
    common::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, first_free));
    if (!copy) return std::string("dup: ") + std::strerror(errno);
    copies.push_back(std::move(copy));
  }

  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions.fa, copies[i].get(), 3 + static_cast<int>(i));
  }
  // With two sockets first_free is 5: the copies sit at 5 or above and land on 3 and 4. This then
  // closes everything from 5 up, so it must come after the dup2 actions.
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, first_free);

  Attributes attributes;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : kHookableSignals) sigaddset(&defaults, sig);
  // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default too.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes.attr, &none);
  posix_spawnattr_setsigdefault(&attributes.attr, &defaults);
  posix_spawnattr_setflags(&attributes.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const int rc =
      ::posix_spawnp(&pid, program.c_str(), &actions.fa, &attributes.attr, argv.data(), environ);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) return "fork/exec " + program + ": " + std::strerror(rc);
  return {};
}

}  // namespace web::endless
