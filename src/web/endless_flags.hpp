// The pure parts of the graceful-restart listener: its command line, the arguments handed to
// the next process, the socket positions and the listen address.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace web::endless {

struct Flags {
  bool isChild = false;     // -continue: listen on the inherited descriptor
  std::string socketOrder;  // -socketorder=: addresses in their first process's order
};

// The flags, or, for a command line that cannot be used, the text for standard error and the
// status to end the process with (2; 0 for -h and -help).
struct FlagsParse {
  Flags flags;
  std::optional<int> exit_status;
  std::string message;
};

// Reads the options from `args` (without the program name) up to the first argument that is
// not an option, or "--". `program` names the program in the usage text.
FlagsParse ParseFlags(const std::string& program, const std::vector<std::string>& args);

std::string FlagsUsage(const std::string& program);

// Arguments of the process started by a restart: `args` up to the first "-continue", then
// "-continue", then "-socketorder=" with the addresses when there is more than one.
std::vector<std::string> RestartArgs(const std::vector<std::string>& args,
                                     const std::vector<std::string>& addresses);

// "a,b" → {a: 0, b: 1}.
std::map<std::string, int> SocketOrderOffsets(const std::string& socket_order);

struct HostPort {
  std::string host;  // empty: every interface
  std::string port;  // a number or a service name; empty: any free port
};

// Splits "host:port", "[v6]:port" or ":port"; nullopt with `error` set when malformed.
std::optional<HostPort> SplitHostPort(const std::string& addr, std::string& error);

}  // namespace web::endless
