// A server process of one test alone (a throwaway Redis or FerretDB): started from an argument
// list, frozen and thawed to look hung, stopped and reaped. Stopped when it goes out of scope.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace storetest {

class TestChild {
 public:
  TestChild() = default;
  ~TestChild() { Stop(); }
  TestChild(const TestChild&) = delete;
  TestChild& operator=(const TestChild&) = delete;

  // args[0] is looked up on PATH; `quiet` sends the child's output to /dev/null.
  bool Spawn(std::vector<std::string> args, bool quiet) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = 0;
    return rc == 0;
  }

  pid_t pid() const { return pid_; }

  // True (and reaped) when the child has ended on its own, e.g. it could not bind its port.
  bool Exited() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = 0;
    return true;
  }

  // A server that hangs: connections are still accepted by the kernel, nothing is answered.
  // Without a child nothing is signalled (a pid of 0 would signal the test's own group).
  // Returns once every thread of the child has stopped: the signal alone is delivered later, and
  // a call made in between could still be answered.
  void Freeze() {
    if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return;
    int status = 0;
    pid_t got = -1;
    do {
      got = ::waitpid(pid_, &status, WUNTRACED);
    } while (got == -1 && errno == EINTR);
    if (got == pid_ && !WIFSTOPPED(status)) pid_ = 0;  // it ended instead, and is reaped
  }
  void Thaw() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

}  // namespace storetest
