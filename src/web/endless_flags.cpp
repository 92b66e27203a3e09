/*
 * Converts between text and the small values the restart listener works with, opening no socket
 * and ending no process itself. ParseFlags reads a command line into flags, or into an exit status
 * with a message for the caller to act on. RestartArgs goes the other way and builds the line that
 * the next process parses; the address order it writes there is what SocketOrderOffsets turns back
 * into positions. SplitHostPort is independent of these and checks a listen address.
 */
#include "web/endless_flags.hpp"

#include <algorithm>

namespace web::endless {

namespace {

constexpr const char* kContinue = "continue";
constexpr const char* kSocketOrder = "socketorder";

// Only these exact spellings count, so "-continue=yes" gives nullopt and ParseFlags answers with
// status 2.
std::optional<bool> ParseBool(const std::string& v) {
  static const std::vector<std::string> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::vector<std::string> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), v) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), v) != kFalse.end()) return false;
  return std::nullopt;
}

FlagsParse Failure(const std::string& program, const std::string& why) {
  FlagsParse out;
  out.exit_status = 2;
  out.message = why + "\n" + FlagsUsage(program);
  return out;
}

}  // namespace

std::string FlagsUsage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -continue\n"
         "    \tlisten on open fd (after forking)\n"
         "  -socketorder string\n"
         "    \tprevious initialization order - used when more than one listener was started\n";
}

FlagsParse ParseFlags(const std::string& program, const std::vector<std::string>& args) {
  FlagsParse out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // options end at the first other argument
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--"
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failure(program, "bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    // The split is at the first "=", so "-socketorder=a=b" has the value "a=b". The search can
    // start at 1 because a leading "=" was refused above.
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == kContinue) {
      // A bare "-continue" means true, and a value must be attached: in "-continue false" the word
      // "false" ends the options. Since "true" parses, a failure implies that `value` is set.
      const auto b = ParseBool(value.value_or("true"));
      if (!b) {
        return Failure(program,
                       "invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
      }
      out.flags.isChild = *b;
    } else if (name == kSocketOrder) {
      if (!value) {
        if (i + 1 >= args.size()) return Failure(program, "flag needs an argument: -" + name);
        // The next argument is taken whatever it looks like, even when it starts with "-".
        value = args[++i];
      }
      out.flags.socketOrder = *value;
    } else if (name == "h" || name == "help") {
      out.exit_status = 0;
      out.message = FlagsUsage(program);
      return out;
    } else {
      return Failure(program, "flag provided but not defined: -" + name);
    }
  }
  return out;
}

std::vector<std::string> RestartArgs(const std::vector<std::string>& args,
                                     const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    // Cutting here drops what the previous restart appended, so the options don't pile up from one
    // restart to the next.
    if (a == "-continue") break;
    out.push_back(a);
  }
  out.emplace_back("-continue");
  if (addresses.size() > 1) {
    std::string joined;
    for (const auto& a : addresses) {
      if (!joined.empty()) joined += ',';
      joined += a;
    }
    out.push_back("-socketorder=" + joined);
  }
  return out;
}

std::map<std::string, int> SocketOrderOffsets(const std::string& socket_order) {
  std::map<std::string, int> out;
  int i = 0;
  std::size_t start = 0;
  for (;;) {
    const auto comma = socket_order.find(',', start);
    // For the last address `comma` is npos and the oversized length makes substr take the rest. A
    // repeated address keeps its later position: "a,a" gives {a: 1}.
    out[socket_order.substr(start, comma - start)] = i++;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<HostPort> SplitHostPort(const std::string& addr, std::string& error) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    error = "address " + addr + ": missing port in address";
    return std::nullopt;
  }
  HostPort out;
  if (!addr.empty() && addr[0] == '[') {
    const auto close = addr.find(']');
    if (close == std::string::npos) {
      error = "address " + addr + ": missing ']' in address";
      return std::nullopt;
    }
    // The last colon must directly follow the bracket: "[::1]:80" has them at 4 and 5, while in
    // "[::1]" the last colon is inside the address, so the port is missing.
    if (close + 1 != colon) {
      error = "address " + addr + ": missing port in address";
      return std::nullopt;
    }
    out.host = addr.substr(1, close - 1);
  } else {
    out.host = addr.substr(0, colon);
    if (out.host.find(':') != std::string::npos) {
      error = "address " + addr + ": too many colons in address";
      return std::nullopt;
    }
  }
  out.port = addr.substr(colon + 1);
  return out;
}

}  // namespace web::endless
