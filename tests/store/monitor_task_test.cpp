// One pass of the monitor task against the stack (BO_MONGO for the registry, the monitored
// applications, the mail service and BO_STANDINS to read what they received). The pass runs with
// a time of the test's, and the sweep over pending probes with explicit times, so nothing waits
// for the schedule or the 120-second expiry.
#include <curl/curl.h>
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/config.hpp"
#include "common/convert.hpp"
#include "common/dates.hpp"
#include "common/json.hpp"
#include "notify/mail.hpp"
#include "notify/monitor_state.hpp"
#include "notify/time_task.hpp"
#include "notify/udp_task.hpp"
#include "standins_client.hpp"
#include "store/mongo_handles.hpp"

namespace {

using common::Document;
using common::Value;

using storetest::Call;
using storetest::Env;
using storetest::WaitRecords;

std::pair<std::string, std::int64_t> HostPort(std::string text) {
  if (const auto scheme = text.find("://"); scheme != std::string::npos) text.erase(0, scheme + 3);
  if (const auto slash = text.find('/'); slash != std::string::npos) text.resize(slash);
  const auto colon = text.rfind(':');
  return {text.substr(0, colon), std::stoll(text.substr(colon + 1))};
}

class MonitorTask : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"BO_MONGO", "BO_STANDINS", "BO_MONITOR_UDP", "BO_MONITOR_TCP", "BO_MAIL"}) {
      if (Env(name).empty()) GTEST_SKIP() << name << " names the stack";
    }
    // A function-local static runs its initializer once per process, so later tests reuse the same
    // pool and socket, and a failed bind fails each of them at the assertion below.
    static const bool ready = [] {
      store::Mgo = store::MongodbSim(
          fmt::format("{}:{}", HostPort(Env("BO_MONGO")).first, HostPort(Env("BO_MONGO")).second),
          2, DbName());
      store::Mgo.InitPool();
      auto& endpoint = notify::Udpclient();
      if (endpoint.Bound()) return true;
      // Port 0 lets the system choose a free port, so parallel runs do not collide.
      endpoint.Local = "127.0.0.1:0";
      endpoint.Listen(notify::processUdpMsg);
      return endpoint.Bound().has_value();
    }();
    ASSERT_TRUE(ready);
    api_ = Env("BO_MAIL") + "/sendmail";
    // Set again for each test, because the test of unmailed alerts replaces the whole
    // configuration.
    common::Sysconfig = Value(Document{{"jkmail", Value(Document{{"api", Value(api_)}})}});
    // The process id and random letters make names, and so mail titles, unique; records kept from
    // another test or run then do not match.
    tag_ = fmt::format("{}-{}", getpid(), common::GetLetterRandom(6));
    udp_ = HostPort(Env("BO_MONITOR_UDP"));
    // The variable may list several addresses separated by commas; the first is used. With no
    // comma, find returns npos and substr keeps the whole text.
    const std::string tcp = Env("BO_MONITOR_TCP");
    tcp_ = HostPort(tcp.substr(0, tcp.find(',')));
    now_ = common::NowUnix();
  }
  static std::string DbName() { return "storetest_monitor_" + std::to_string(::getpid()); }
  // Drops the database of this process through a client of its own. It also runs when the tests
  // were skipped, hence the check for an empty address; the five-second selection timeout bounds
  // the wait for a server that is gone.
  static void TearDownTestSuite() {
    const std::string mongo = Env("BO_MONGO");
    if (mongo.empty()) return;
    mongoc_client_t* client =
        mongoc_client_new((mongo + "/?serverSelectionTimeoutMS=5000").c_str());
    mongoc_database_t* db = mongoc_client_get_database(client, DbName().c_str());
    mongoc_database_drop(db, nullptr);
    mongoc_database_destroy(db);
    mongoc_client_destroy(client);
  }
  void TearDown() override {
    if (Env("BO_STANDINS").empty()) return;
    Call("POST", "/mode/mail", R"({"busy": false})");
    Call("POST", "/mode/monitor_udp", R"({"silent": false})");
    Call("POST", "/mode/monitor_tcp", R"({"silent": false})");
    // Each test sees only its own applications.
    ASSERT_TRUE(store::Mgo.Del("app_list", Value(Document{})).ok);
  }

  // Registers an application; the fields given replace the defaults.
  std::string Add(const std::string& name, std::int64_t stype, Document fields = {}) {
    // Only stype 1 gets the UDP address; the other values used here, 0 and 2, both get the TCP
    // one.
    const auto& [ip, port] = stype == 1 ? udp_ : tcp_;
    Document app{{"name", Value(name)},        {"ip", Value(ip)},
                 {"port", Value::Int64(port)}, {"mail", Value("ops@example.com")},
                 {"timing", Value("10m")},     {"stype", Value::Int64(stype)},
                 {"status", Value::Int64(1)},  {"del", Value(false)}};
    for (auto& [k, v] : fields) app.insert_or_assign(k, v);
    return store::Mgo.Save("app_list", Value(std::move(app)));
  }
  Value Stored(const std::string& id) { return store::Mgo.FindById("app_list", id, Value()).doc; }

  void RunPass() {
    // The clock reads now_ when it is called, so a test moves time forward by changing now_
    // between passes.
    notify::Task([this] { return now_; });
  }
  // The probes sent to the application of registry id `id` at this pass.
  common::List Probes(const std::string& id, std::size_t count, int polls = 100) {
    // The key holds the pass time as well as the id, so changing now_ before calling this looks
    // for the probes of a different pass.
    const std::string key = fmt::format("{}-{}-monitor", now_, id);
    return WaitRecords(
        "monitor_udp", count, [&](const Value& r) { return r["key"].str() == key; }, polls);
  }
  common::List Mails(const std::string& title, std::size_t count = 1, int polls = 100) {
    return WaitRecords(
        "mail", count, [&](const Value& r) { return r["title"].str() == title; }, polls);
  }

  std::string api_, tag_;
  std::pair<std::string, std::int64_t> udp_, tcp_;
  std::int64_t now_ = 0;
};

TEST_F(MonitorTask, OnlyDueActiveApplicationsAreCheckedAndStamped) {
  struct Case {
    const char* name;
    Document fields;
    bool due;
  };
  // The default timing of 10m is 600 seconds, and the bound is inclusive: a check 600 seconds old
  // is due, one of 599 is not. Likewise 1h is 3600, so 3599 is too recent. An application without
  // checktime is due at once, while an empty timing or a number without a unit, such as "90", is
  // never due.
  const std::vector<Case> cases = {
      {"new", {}, true},
      {"exact", {{"checktime", Value::Int64(now_ - 600)}}, true},
      {"recent", {{"checktime", Value::Int64(now_ - 599)}}, false},
      {"hours", {{"timing", Value("1h")}, {"checktime", Value::Int64(now_ - 3599)}}, false},
      {"paused", {{"status", Value::Int64(0)}}, false},
      {"removed", {{"del", Value(true)}}, false},
      {"untimed", {{"timing", Value("")}}, false},
      {"bare", {{"timing", Value("90")}}, false},
  };
  std::vector<std::string> ids;
  // The parentheses make "-" + tag_ a std::string first; without them two character pointers would
  // be added, which does not compile.
  for (const auto& c : cases) ids.push_back(Add(c.name + ("-" + tag_), 1, c.fields));
  RunPass();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Value app = Stored(ids[i]);
    if (c.due) {
      EXPECT_EQ(common::Int64All(app["checktime"]), now_) << c.name;
      EXPECT_EQ(Probes(ids[i], 1).size(), 1u) << c.name;
      EXPECT_EQ(notify::MonitorStates().Get(ids[i]).has_value(), true) << c.name;
    } else {
      EXPECT_NE(common::Int64All(app["checktime"]), now_) << c.name;
      EXPECT_TRUE(Probes(ids[i], 1, 2).empty()) << c.name;
    }
  }
  // Checked at this pass: not due again at the next one ten minutes less a second later.
  now_ += 599;
  RunPass();
  // now_ has moved by 599, so now_ - 599 is the time of the first pass; a second check would have
  // stamped now_ itself.
  EXPECT_EQ(common::Int64All(Stored(ids[0])["checktime"]), now_ - 599);
}

// Follows one unanswered probe through both sweeps: sent at now_, sent again at now_ + 121, given
// up and mailed at now_ + 181. The state goes from Pending to Unanswered.
TEST_F(MonitorTask, SilentUdpApplicationIsProbedTwiceThenMailed) {
  Call("POST", "/mode/monitor_udp", R"({"silent": true})");
  const std::string name = "udp-silent-" + tag_;
  const std::string id = Add(name, 1);
  RunPass();
  ASSERT_EQ(Probes(id, 1).size(), 1u);
  EXPECT_EQ(notify::MonitorStates().Get(id), notify::ProbeState::Pending);
  notify::SweepPending(now_ + 121, api_);
  // The second probe is found under the same key, so a retry keeps the time of the first probe and
  // not that of the sweep.
  EXPECT_EQ(Probes(id, 2).size(), 2u);
  const std::string title = "数据处理程序异常监控通知--" + name;
  // The first expiry only repeats the probe; a mail here would mean the alert skipped the retry.
  EXPECT_TRUE(Mails(title, 1, 10).empty());
  notify::SweepPending(now_ + 181, api_);
  const auto mails = Mails(title);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["to"], Value("ops@example.com"));
  EXPECT_EQ(notify::MonitorStates().Get(id), notify::ProbeState::Unanswered);
}

// The two applications share name, address and probe time, so only the registry id in the key can
// tell their answers apart. The acknowledgement is handed straight to the message handler, without
// going through the socket.
TEST_F(MonitorTask, SameNamedApplicationsAnswerForThemselvesAndRemovedOnesAreForgotten) {
  Call("POST", "/mode/monitor_udp", R"({"silent": true})");
  const std::string name = "udp-twin-" + tag_;
  const std::string one = Add(name, 1);
  const std::string two = Add(name, 1);
  RunPass();
  ASSERT_EQ(Probes(one, 1).size(), 1u);
  ASSERT_EQ(Probes(two, 1).size(), 1u);
  // Probed in the same second, yet the acknowledgement of one settles that one only.
  notify::processUdpMsg(notify::OP_NOOP, notify::ProbeKey(one, now_), notify::UdpAddr{});
  EXPECT_EQ(notify::MonitorStates().Get(one), notify::ProbeState::Answered);
  EXPECT_EQ(notify::MonitorStates().Get(two), notify::ProbeState::Pending);
  // Removed from the registry: the next pass forgets what it gave.
  const Value removed(Document{{"$set", Value(Document{{"del", Value(true)}})}});
  ASSERT_TRUE(store::Mgo.UpdateById("app_list", Value(two), removed).reached());
  // The pass runs at the same now_, so the remaining application, stamped moments ago, is not due
  // and keeps its Answered state instead of being probed again.
  RunPass();
  EXPECT_FALSE(notify::MonitorStates().Get(two));
  EXPECT_EQ(notify::MonitorStates().Get(one), notify::ProbeState::Answered);
}

TEST_F(MonitorTask, AnsweringUdpApplicationRaisesNoAlert) {
  const std::string name = "udp-ok-" + tag_;
  const std::string id = Add(name, 1);
  RunPass();
  ASSERT_EQ(Probes(id, 1).size(), 1u);
  // The answer comes from a stand-in that may be slow on a loaded machine: wait generously.
  for (int i = 0; i < 400 && notify::MonitorStates().Get(id) != notify::ProbeState::Answered; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(notify::MonitorStates().Get(id), notify::ProbeState::Answered);
  notify::SweepPending(now_ + 121, api_);
  notify::SweepPending(now_ + 181, api_);
  // Asks for two records although one is expected, so that an unwanted second probe has time to
  // show up. The sweep times are those that cause a retry and a mail when the application is
  // silent.
  EXPECT_EQ(Probes(id, 2, 10).size(), 1u);
  EXPECT_TRUE(Mails("数据处理程序异常监控通知--" + name, 1, 10).empty());
}

TEST_F(MonitorTask, TcpApplicationThatNeverAnswersRaisesOneAlert) {
  // Here the mode takes a list of silent ports, not the boolean used for UDP. The doubled braces
  // are fmt escapes for literal JSON braces.
  Call("POST", "/mode/monitor_tcp", fmt::format(R"({{"silent": [{}]}})", tcp_.second));
  const std::string down = "tcp-down-" + tag_;
  const std::string down_id = Add(down, 2, {{"mail", Value("a@example.com,b@example.com")}});
  RunPass();
  // No sweep is needed for TCP: the pass itself finds the failure and raises the alert. Both
  // recipients go into one mail, with the comma-separated list as stored.
  const auto mails = Mails("Veltro维护平台异常监控通知--" + down);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["to"], Value("a@example.com,b@example.com"));
  EXPECT_EQ(mails[0]["body"].str(),
            fmt::format("服务：{}，ip-port：{}:{}，监控通信未成功，检测异常时间{}，"
                        "请负责人检查服务并处理。",
                        down, tcp_.first, tcp_.second, notify::ClockTime(now_)));
  EXPECT_EQ(common::Int64All(Stored(down_id)["checktime"]), now_);
  EXPECT_EQ(notify::MonitorStates().Get(down_id), notify::ProbeState::Unanswered);
  EXPECT_EQ(Mails("Veltro维护平台异常监控通知--" + down, 2, 10).size(), 1u);
}

TEST_F(MonitorTask, TcpApplicationThatAnswersRaisesNoAlert) {
  const std::string up = "tcp-up-" + tag_;
  // An stype of 0 is checked over TCP too, and its state is settled within the pass.
  const std::string id = Add(up, 0);
  RunPass();
  EXPECT_EQ(common::Int64All(Stored(id)["checktime"]), now_);
  EXPECT_EQ(notify::MonitorStates().Get(id), notify::ProbeState::Answered);
  EXPECT_TRUE(Mails("Veltro维护平台异常监控通知--" + up, 1, 10).empty());
}

// An alert that does not go out is told in the log with its reason; the pass goes on.
TEST_F(MonitorTask, AlertsThatAreNotMailedAreLoggedAndTheRestGoesOn) {
  struct Case {
    const char* name;
    bool configured;  // jkmail.api names the stand-in
    bool busy;        // the stand-in answers 500
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"nomail", false, false, "no mail service: setting jkmail.api is unset"},
      {"busymail", true, true, "the mail service answered 500"},
  };
  Call("POST", "/mode/monitor_tcp", fmt::format(R"({{"silent": [{}]}})", tcp_.second));
  // Applications of earlier cases stay registered, but they were stamped at the same now_ and are
  // not due again, so each pass checks only the application of its own case.
  for (const Case& c : cases) {
    common::Sysconfig = c.configured
                            ? Value(Document{{"jkmail", Value(Document{{"api", Value(api_)}})}})
                            : Value(Document{});
    Call("POST", "/mode/mail", fmt::format(R"({{"busy": {}}})", c.busy));
    const std::string down = fmt::format("tcp-{}-{}", c.name, tag_);
    const std::string id = Add(down, 2);
    // Capture surrounds the pass alone, so the log searched below holds only what that pass wrote.
    testing::internal::CaptureStderr();
    RunPass();
    const std::string log = testing::internal::GetCapturedStderr();
    Call("POST", "/mode/mail", R"({"busy": false})");
    const std::string title = "Veltro维护平台异常监控通知--" + down;
    EXPECT_EQ(common::Int64All(Stored(id)["checktime"]), now_) << c.name;
    EXPECT_NE(
        log.find(fmt::format(R"(monitor: the alert "{}" was not mailed: {})", title, c.reason)),
        std::string::npos)
        << c.name << ": " << log;
    // Only the busy service saw the mail, and refused it (it records the query alone).
    const auto mails = WaitRecords(
        "mail", 1,
        [&](const Value& r) {
          // The title contains Chinese characters and stands percent-encoded in the query, so it
          // is encoded the same way before the search.
          return r["query"].str().find(common::QueryEscape(title)) != std::string::npos;
        },
        c.configured ? 100 : 10);
    ASSERT_EQ(mails.size(), c.configured ? 1u : 0u) << c.name;
    if (c.configured) {
      EXPECT_EQ(mails[0]["status"], Value(500.0)) << c.name;
    }
  }
}

// Calls tcpWork directly with a fake connector, so no connection is opened. With fails = 2, tries
// 1 and 2 fail and the third succeeds: up, no mail. With fails = 3 the third fails too, and the
// work stops there with one mail; tries is 3 in both cases.
TEST_F(MonitorTask, ConnectionAnsweringOnTheThirdTryRaisesNoAlert) {
  struct Case {
    int fails;  // tries that fail before one succeeds
    std::size_t mails;
  };
  for (const auto& c : {Case{2, 0}, Case{3, 1}}) {
    const std::string name = fmt::format("tcp-try{}-{}", c.fails, tag_);
    int tries = 0;
    const bool up = notify::tcpWork(
        name, "10.0.0.1:80", "ops@example.com", now_,
        [&](std::string_view, std::chrono::milliseconds) { return ++tries > c.fails; });
    EXPECT_EQ(up, c.mails == 0) << c.fails;
    EXPECT_EQ(tries, 3) << c.fails;
    EXPECT_EQ(Mails("Veltro维护平台异常监控通知--" + name, 2, 10).size(), c.mails) << c.fails;
  }
}

}  // namespace
