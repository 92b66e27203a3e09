// The notification channel against the stack's stand-ins (BO_INDEX_NODE, BO_MONITOR_UDP,
// BO_MAIL, BO_STANDINS): datagrams as a node reads them, and the life of a monitor probe from
// its first send to its acknowledgement or its alert mail. The sweep is driven with explicit
// times, so the 120-second expiry takes no waiting.
#include <curl/curl.h>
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
#include "notify/udp_task.hpp"
#include "standins_client.hpp"

namespace {

using common::Value;

using storetest::Call;
using storetest::Env;
using storetest::WaitRecords;

notify::UdpAddr AddrOf(const std::string& host_port) {
  const auto colon = host_port.rfind(':');
  return notify::UdpAddr::FromText(host_port.substr(0, colon),
                                   std::stoll(host_port.substr(colon + 1)));
}

template <class F>
bool Eventually(F&& done) {
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

bool Pending(const std::string& key) {
  for (const auto& [k, node] : notify::UdpTaskMap().Snapshot()) {
    if (k == key) return true;
  }
  return false;
}

class Channel : public testing::Test {
 protected:
  void SetUp() override {
    if (Env("BO_STANDINS").empty() || Env("BO_INDEX_NODE").empty() ||
        Env("BO_MONITOR_UDP").empty() || Env("BO_MAIL").empty()) {
      GTEST_SKIP() << "BO_STANDINS, BO_INDEX_NODE, BO_MONITOR_UDP, BO_MAIL name the stack";
    }
    static const bool bound = [] {
      auto& endpoint = notify::Udpclient();
      // One endpoint per process: the monitor task's tests may have bound it.
      if (endpoint.Bound()) return true;
      endpoint.Local = "127.0.0.1:0";
      endpoint.Listen(notify::processUdpMsg);
      return endpoint.Bound().has_value();
    }();
    ASSERT_TRUE(bound);
    // Unique per run: the names make the probe keys and pick the records.
    tag_ = fmt::format("{}-{}", getpid(), common::GetLetterRandom(6));
    monitor_ = AddrOf(Env("BO_MONITOR_UDP"));
    api_ = Env("BO_MAIL") + "/sendmail";
  }
  void TearDown() override {
    Silent(false);
    if (!Env("BO_STANDINS").empty()) Call("POST", "/mode/mail", R"({"busy": false})");
    common::Sysconfig = saved_config_;
  }

  void Silent(bool silent) {
    if (!Env("BO_STANDINS").empty()) {
      Call("POST", "/mode/monitor_udp", fmt::format(R"({{"silent": {}}})", silent));
    }
  }
  // A count beyond what should come waits only a second for it.
  common::List Probes(const std::string& key, std::size_t count, int polls = 100) {
    return WaitRecords(
        "monitor_udp", count, [&](const Value& r) { return r["key"].str() == key; }, polls);
  }
  common::List Mails(const std::string& name, std::size_t count = 1, int polls = 100) {
    return WaitRecords(
        "mail", count,
        [&](const Value& r) { return r["title"].str() == "数据处理程序异常监控通知--" + name; },
        polls);
  }

  std::string tag_;
  notify::UdpAddr monitor_;
  std::string api_;
  common::Value saved_config_ = common::Sysconfig;
};

TEST_F(Channel, NodesReadTheFramingAndTheCut) {
  const auto node = AddrOf(Env("BO_INDEX_NODE"));
  struct Case {
    std::size_t total;  // payload bytes
    bool truncated;
  };
  for (const auto& c : {Case{64, false}, Case{1019, false}, Case{1020, true}}) {
    // {"t":"<marker>xxx..."}: 8 bytes of frame around the text.
    const std::string marker = fmt::format("{}/{}/", tag_, c.total);
    const std::string payload =
        fmt::format(R"({{"t":"{}{}"}})", marker, std::string(c.total - 8 - marker.size(), 'x'));
    ASSERT_EQ(payload.size(), c.total);
    const store::SendResult sent =
        notify::Udpclient().WriteUdp(payload, notify::OP_TYPE_DATA, node);
    ASSERT_TRUE(sent.sent) << sent.error;
    const auto got = WaitRecords("index_node", 1, [&](const Value& r) {
      return r["length"].float_raw() == static_cast<double>(payload.size()) &&
             (r["payload"]["t"].str().starts_with(marker) ||
              (r["payload_kind"].str() == "text" &&
               r["payload"].str().find(marker) != std::string::npos));
    });
    ASSERT_EQ(got.size(), 1u) << payload.size();
    const Value& r = got.front();
    EXPECT_EQ(r["size"], Value(1024.0));
    EXPECT_EQ(r["framed"], Value(true));
    EXPECT_EQ(r["type"], Value(4.0));
    EXPECT_EQ(r["truncated"], Value(c.truncated)) << payload.size();
  }
}

// A notice to a node with a usable setting leaves and arrives; one whose setting is unusable
// fails with the reason and nothing of it reaches the node.
TEST_F(Channel, NoticesSayWhetherTheyLeft) {
  const auto node = AddrOf(Env("BO_INDEX_NODE"));
  const auto setting = [&](std::string_view addr, std::int64_t port) {
    return Value(common::Document{{"addr", Value(addr)}, {"port", Value::Int64(port)}});
  };
  struct Case {
    const char* name;
    Value setting;
    std::string reason;  // "" when the notice leaves
  };
  const std::vector<Case> cases = {
      {"host name", setting("localhost", node.port),
       "the addr of setting indexNode is no IPv4 address"},
      {"port 0", setting(node.IpText(), 0), "setting indexNode: port 0 is out of 1..65535"},
      {"usable", setting(node.IpText(), node.port), ""},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    // A record id of this run's own, so that the node's records tell the cases apart.
    const std::string id = common::ObjectId::Generate().Hex();
    ids.push_back(id);
    common::Sysconfig = Value(common::Document{{"indexNode", c.setting}});
    const store::SendResult sent = notify::BiddingIndexUdp(id, "bidding");
    EXPECT_EQ(sent.sent, c.reason.empty()) << c.name << ": " << sent.error;
    EXPECT_EQ(sent.error, c.reason) << c.name;
  }
  // The usable one, sent last, arrives; the others, never sent, are not there then.
  const auto arrived = [&](const std::string& id, int polls) {
    return WaitRecords(
        "index_node", 1,
        [&](const Value& r) { return r["payload"]["query"]["_id"]["$gte"].str() == id; }, polls);
  };
  EXPECT_EQ(arrived(ids.back(), 100).size(), 1u);
  for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
    EXPECT_TRUE(arrived(ids[i], 1).empty()) << cases[i].name;
  }
}

TEST_F(Channel, MailSaysWhetherTheServiceTookIt) {
  const std::string title = "mail-" + tag_;
  const store::SendResult taken = notify::SendMail(api_, "app", "ops@example.com", title, "b");
  EXPECT_TRUE(taken.sent) << taken.error;
  Call("POST", "/mode/mail", R"({"busy": true})");
  const store::SendResult refused = notify::SendMail(api_, "app", "ops@example.com", title, "b");
  EXPECT_FALSE(refused.sent);
  EXPECT_EQ(refused.error, "the mail service answered 500");
  const auto got = WaitRecords("mail", 2, [&](const Value& r) {
    return r["query"].str().find(common::QueryEscape(title)) != std::string::npos;
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["status"], Value(200.0));
  EXPECT_EQ(got[1]["status"], Value(500.0));
}

TEST_F(Channel, ProbeAcknowledgedBeforeTheResendRaisesNoAlert) {
  const std::string name = "ack-first-" + tag_;
  const auto now = common::NowUnix();
  const std::string key =
      notify::udpNode(monitor_.IpText(), "id-" + name, name, "ops@example.com", monitor_.port, now);
  ASSERT_EQ(Probes(key, 1).size(), 1u);
  EXPECT_TRUE(Eventually([&] { return !Pending(key); }));
  notify::SweepPending(now + 121, api_);
  notify::SweepPending(now + 181, api_);
  EXPECT_EQ(Probes(key, 2, 20).size(), 1u);  // never sent again
  EXPECT_TRUE(Mails(name, 1, 20).empty());
}

TEST_F(Channel, ProbeAcknowledgedAfterTheResendRaisesNoAlert) {
  const std::string name = "ack-late-" + tag_;
  const auto now = common::NowUnix();
  Silent(true);
  const std::string key =
      notify::udpNode(monitor_.IpText(), "id-" + name, name, "ops@example.com", monitor_.port, now);
  ASSERT_EQ(Probes(key, 1).size(), 1u);
  notify::SweepPending(now + 60, api_);  // not expired yet
  ASSERT_TRUE(Pending(key));
  Silent(false);
  notify::SweepPending(now + 121, api_);  // the resend, which is answered
  const auto sent = Probes(key, 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["payload"], sent[0]["payload"]);
  EXPECT_TRUE(Eventually([&] { return !Pending(key); }));
  notify::SweepPending(now + 181, api_);
  EXPECT_TRUE(Mails(name, 1, 20).empty());
}

TEST_F(Channel, UnansweredProbeIsSentTwiceThenReportedByMail) {
  const std::string name = "silent-" + tag_;
  const auto now = common::NowUnix();
  Silent(true);
  const std::string key = notify::udpNode(monitor_.IpText(), "id-" + name, name,
                                          "a@example.com,b@example.com", monitor_.port, now);
  notify::SweepPending(now + 121, api_);
  ASSERT_EQ(Probes(key, 2).size(), 2u);
  EXPECT_TRUE(Pending(key));
  EXPECT_TRUE(Mails(name, 1, 20).empty());
  notify::SweepPending(now + 181, api_);
  EXPECT_FALSE(Pending(key));
  const auto mails = Mails(name);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["to"], Value("a@example.com,b@example.com"));
  EXPECT_EQ(mails[0]["status"], Value(200.0));
  EXPECT_EQ(
      mails[0]["body"].str(),
      fmt::format("应用：{}，ip-port：{}，监控通信未成功，检测异常时间{}，请负责人检查程序并处理。",
                  name, monitor_.Text(), notify::ClockTime(now)));
  // Gone for good: a later pass neither resends nor mails again.
  notify::SweepPending(now + 241, api_);
  EXPECT_EQ(Probes(key, 3, 20).size(), 2u);
  EXPECT_EQ(Mails(name, 2, 20).size(), 1u);
}

// An operator's check: unanswered, its state says so and nothing is mailed. A sweep mails as it
// goes, so once it has returned with the scheduled probe's alert recorded, the check's would be.
TEST_F(Channel, UnansweredCheckIsReportedWithoutMail) {
  const std::string checked = "checked-" + tag_;
  const std::string scheduled = "scheduled-" + tag_;
  const auto now = common::NowUnix();
  Silent(true);
  const std::string key =
      notify::udpCheck(monitor_.IpText(), "id-" + checked, checked, monitor_.port, now);
  notify::MonitorStates().Probed("id-" + checked, key);
  const std::string other = notify::udpNode(monitor_.IpText(), "id-" + scheduled, scheduled,
                                            "ops@example.com", monitor_.port, now);
  ASSERT_EQ(Probes(key, 1).size(), 1u);
  ASSERT_EQ(Probes(other, 1).size(), 1u);
  notify::SweepPending(now + 121, api_);
  EXPECT_EQ(Probes(key, 2).size(), 2u);  // sent again, as a scheduled probe is
  notify::SweepPending(now + 181, api_);
  EXPECT_FALSE(Pending(key));
  EXPECT_EQ(notify::MonitorStates().Get("id-" + checked), notify::ProbeState::Unanswered);
  ASSERT_EQ(Mails(scheduled).size(), 1u);
  EXPECT_TRUE(Mails(checked, 1, 1).empty());
}

// A check in the same second as a pending probe of the application sends none and leaves that
// probe's alert in place.
TEST_F(Channel, CheckBesideAPendingProbeKeepsItsAlert) {
  const std::string name = "beside-" + tag_;
  const auto now = common::NowUnix();
  Silent(true);
  const std::string key =
      notify::udpNode(monitor_.IpText(), "id-" + name, name, "ops@example.com", monitor_.port, now);
  EXPECT_EQ(notify::udpCheck(monitor_.IpText(), "id-" + name, name, monitor_.port, now), key);
  notify::SweepPending(now + 121, api_);
  notify::SweepPending(now + 181, api_);
  EXPECT_EQ(Mails(name).size(), 1u);
  // The first send and the resend of the probe, no send of the check.
  EXPECT_EQ(Probes(key, 3, 20).size(), 2u);
}

}  // namespace
