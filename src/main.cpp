// The Back office: start-up sequence and run.
#include <cstdlib>
#include <iostream>

#include "common/config.hpp"
#include "common/log.hpp"

namespace {

[[noreturn]] void Refuse(const std::string& why) {
  common::LogLine("cannot start: " + why);
  std::exit(1);
}

}  // namespace

int main() {
  // 1. Configuration and the Article id scramblers.
  common::ReadConfig(common::Sysconfig);
  if (const auto problem = common::CheckConfig(common::Sysconfig)) Refuse(*problem);
  common::MakeScramblers(common::Sysconfig);

  // Store handles, the UDP endpoint, the web frame and the background tasks join here as their
  // subsystems are built.

  const std::string port = common::ConfigText("port");
  common::LogLine("port:" + port);
  common::LogLine("the HTTP server is not built yet: the process ends after start-up");
  return 0;
}
