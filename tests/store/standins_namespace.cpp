// Each store_tests process works in a namespace of its own in the stand-ins, opened before the
// first test and closed after the last. The stand-ins' addresses in the environment (BO_OSS,
// BO_MAIL, BO_STANDINS...) become the namespace's, so the tests read them as before, and
// processes running side by side neither see nor change each other's records, modes and objects.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/convert.hpp"
#include "common/json.hpp"
#include "common/value.hpp"
#include "standins_client.hpp"

namespace {

class StandinsNamespace : public testing::Environment {
 public:
  void SetUp() override {
    if (storetest::Env("BO_STANDINS").empty()) return;  // the tests that need them skip
    const std::string reply = storetest::Call(
        "POST", "/ns",
        fmt::format(R"({{"label": "store_tests {}", "owner": {}}})", ::getpid(), ::getpid()));
    const auto ns = common::ParseJson(reply);
    if (!ns || (*ns)["ns"].str().empty()) {
      FAIL() << "no namespace of the stand-ins at " << storetest::Env("BO_STANDINS") << ": "
             << reply;
    }
    const common::Value& services = (*ns)["services"];
    const auto addr = [&](const char* name) {
      return fmt::format("127.0.0.1:{}", common::IntAll(services[name]["port"]));
    };
    std::string tcp;
    if (const common::List* ports = services["monitor_tcp"]["ports"].list()) {
      for (const common::Value& port : *ports) {
        tcp += fmt::format("{}127.0.0.1:{}", tcp.empty() ? "" : ",", common::IntAll(port));
      }
    }
    const std::string control =
        storetest::Env("BO_STANDINS") + "/ns/" + std::string((*ns)["ns"].str());
    for (const auto& [name, value] : {
             std::pair<const char*, std::string>{"BO_OSS", addr("oss")},
             {"BO_UPLOAD", "http://" + addr("upload")},
             {"BO_MAIL", "http://" + addr("mail")},
             {"BO_BLOOM", addr("bloom")},
             {"BO_INDEX_NODE", addr("index_node")},
             {"BO_PROJECT_NODE", addr("project_node")},
             {"BO_MONITOR_UDP", addr("monitor_udp")},
             {"BO_MONITOR_TCP", tcp},
             {"BO_STANDINS", control},
         }) {
      ::setenv(name, value.c_str(), 1);
    }
    opened_ = true;
  }

  void TearDown() override {
    if (opened_) storetest::Call("DELETE", "");  // BO_STANDINS is the namespace's by now
  }

 private:
  bool opened_ = false;
};

[[maybe_unused]] testing::Environment* const kNamespace =
    testing::AddGlobalTestEnvironment(new StandinsNamespace);

}  // namespace
