/*
 * Exercises opening TCP listeners, adopting inherited ones and passing them to a new process,
 * using real sockets. Successful listeners bind to loopback on a port the system picks, so runs do
 * not compete for a fixed number. The main spawn test has a shell write its own descriptor table
 * and signal mask to a temporary file, waits for it to end, and compares the result as one string.
 * It reads /proc and so depends on Linux.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "web/listen.hpp"
#include "web/spawn.hpp"

namespace we = web::endless;

namespace {

// Reads the port in host byte order. The storage type has room for either address family, since a
// name such as localhost may resolve to IPv6. It starts zeroed, so a failed getsockname also
// yields port 0.
int PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

bool CloseOnExec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

}  // namespace

TEST(Listen, OpensCloseOnExecListeners) {
  // Port 0 and an empty port both leave the choice to the system.
  for (const std::string addr : {"127.0.0.1:0", "localhost:0", "127.0.0.1:"}) {
    auto l = we::ListenTcp(addr);
    ASSERT_TRUE(l.fd) << addr << ": " << l.error;
    EXPECT_GT(PortOf(l.fd.get()), 0) << addr;
    EXPECT_TRUE(CloseOnExec(l.fd.get())) << addr;
    // dup gives a second descriptor for the same listening socket, with close-on-exec off, as on a
    // descriptor that came through an exec.
    auto again = we::InheritedListener(::dup(l.fd.get()));
    EXPECT_TRUE(again.fd) << again.error;
  }
}

TEST(Listen, ReportsWhyListeningFailed) {
  auto first = we::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(first.fd);
  // The first listener stays open until the test ends; closing it earlier would free the port, and
  // the busy case would no longer fail.
  const std::string busy = "127.0.0.1:" + std::to_string(PortOf(first.fd.get()));
  struct Case {
    std::string addr;
    std::string error;
  };
  // A number above 65535 is reported in the same words as an unknown service name.
  const Case cases[] = {
      {busy, "listen tcp " + busy + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {":nosuchservice", "listen tcp :nosuchservice: unknown port nosuchservice"},
      {":70000", "listen tcp :70000: unknown port 70000"},
  };
  for (const auto& c : cases) {
    const auto l = we::ListenTcp(c.addr);
    EXPECT_FALSE(l.fd) << c.addr;
    EXPECT_EQ(l.error, c.error);
  }
}

TEST(Listen, InheritedDescriptorMustBeAListeningTcpSocket) {
  const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int unbound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The unbound socket has the right type but never had listen called on it, the UDP one cannot
  // listen, and 987 is a number this test did not open.
  for (const int fd : {file, unbound, udp, 987}) {
    const auto l = we::InheritedListener(fd);
    EXPECT_FALSE(l.fd) << fd;
    EXPECT_FALSE(l.error.empty());
  }
  for (const int fd : {file, unbound, udp}) ::close(fd);
}

// The next process gets exactly the sockets, in order, as 3, 4, ..., and nothing else.
TEST(Spawn, HandsOverTheSocketsAsDescriptorsFromThree) {
  auto a = we::ListenTcp("127.0.0.1:0");
  auto b = we::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(a.fd && b.fd);
  // A descriptor left without close-on-exec by careless code must not reach the new process.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // F_DUPFD takes the lowest free number from 20 up and leaves close-on-exec off on the copy,
  // though the original had it on.
  const int stray = ::fcntl(null, F_DUPFD, 20);
  ::close(null);
  ASSERT_GE(stray, 20);

  const auto dir =
      std::filesystem::temp_directory_path() / ("spawn_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto out = dir / "fds.txt";
  // The shell's descriptors, then the signal mask it was started with (read after exec: the shell
  // blocks signals for a moment around each fork).
  const std::string script =
      "exec >" + out.string() + "; ls -l /proc/$$/fd; exec grep SigBlk /proc/self/status";

  pid_t pid = 0;
  const auto error = we::SpawnWithSockets("sh", {"-c", script}, {a.fd.get(), b.fd.get()}, pid);
  ASSERT_EQ(error, "");
  int status = 0;
  // The script's last exec keeps the shell's process id, so this wait covers the grep as well.
  // Reading the file before it returns could find only part of the output.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(stray);

  // /proc shows a socket as its inode number, so equal text means the child holds the very same
  // socket, not just another one.
  const auto inode = [](int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    return "socket:[" + std::to_string(st.st_ino) + "]";
  };
  std::ifstream in(out);
  std::string got;
  // Keeps the descriptor number and the link target and drops mode, owner and date: a line ending
  // in "3 -> socket:[123]" becomes "3 socket:[123]".
  const std::regex fd_line(R"(.* (\d+) -> (.*))");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.starts_with("SigBlk")) {
      got += line + "\n";
    } else if (std::regex_match(line, m, fd_line)) {
      got += m[1].str() + " " + m[2].str() + "\n";
    }
  }
  std::filesystem::remove_all(dir);
  // The child is expected to share this process's stderr, wherever that points, while its stdin is
  // /dev/null.
  const std::string stderr_target = std::filesystem::read_symlink("/proc/self/fd/2").string();
  const std::string want = "0 /dev/null\n1 " + out.string() + "\n2 " + stderr_target + "\n3 " +
                           inode(a.fd.get()) + "\n4 " + inode(b.fd.get()) +
                           "\nSigBlk:\t0000000000000000\n";
  EXPECT_EQ(got, want);
}

TEST(Spawn, ReportsAProgramThatCannotStart) {
  pid_t pid = 0;
  const auto error = we::SpawnWithSockets("/nonexistent/program", {}, {}, pid);
  EXPECT_EQ(error, "fork/exec /nonexistent/program: No such file or directory");
}
