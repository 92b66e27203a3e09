/*
 * Exercises datagram framing, node payloads, the UDP endpoint with its probes and resends, node
 * settings and alert mail, using loopback sockets where something is sent. Peer plays the remote
 * application and MailService the mail server. A probe sent by udpNode stays in the process-wide
 * task map until an acknowledgement with its key arrives or SweepPending gives up on it. Since the
 * map and the endpoint are shared, tests that count pending probes assume that no other test has
 * left any behind. Failures are checked both in the returned SendResult and in the log captured
 * from stderr.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/config.hpp"
#include "common/json.hpp"
#include "common/unique_fd.hpp"
#include "notify/mail.hpp"
#include "notify/udp_client.hpp"
#include "notify/udp_task.hpp"
#include "store/timeouts.hpp"

namespace {

using namespace std::chrono_literals;
using common::Document;
using common::Value;
using notify::Byte2Int;
using notify::Frame;
using notify::Int2Byte;
using notify::Unframe;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Unframe and Byte2Int are given raw bytes, while Frame and Peer deal in strings, so the tests
// convert in between.
std::vector<std::uint8_t> Bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

// Every case is checked in both directions. 1020 is 3 * 256 + 252, hence the bytes 0, 0, 3, 0xfc.
// The negative cases make sure the top bit is read as a sign.
TEST(DatagramFraming, IntegersAreSignedBigEndian) {
  struct Case {
    std::int32_t n;
    std::array<std::uint8_t, 4> bytes;
  };
  for (const auto& c :
       {Case{0, {0, 0, 0, 0}}, Case{1020, {0, 0, 3, 0xfc}}, Case{-1, {0xff, 0xff, 0xff, 0xff}},
        Case{0x12345678, {0x12, 0x34, 0x56, 0x78}}, Case{INT32_MIN, {0x80, 0, 0, 0}}}) {
    EXPECT_EQ(Int2Byte(c.n), c.bytes) << c.n;
    EXPECT_EQ(Byte2Int(c.bytes), c.n) << c.n;
  }
}

// One type byte and four length bytes leave 1024 - 5 = 1019 bytes for the payload. The sizes 1019
// and 1020 sit on both sides of that limit.
TEST(DatagramFraming, EveryDatagramIsExactly1024Bytes) {
  struct Case {
    std::size_t payload;
    std::size_t kept;  // payload bytes in the datagram
  };
  for (const auto& c :
       {Case{0, 0}, Case{10, 10}, Case{1019, 1019}, Case{1020, 1019}, Case{5000, 1019}}) {
    const std::string payload(c.payload, 'x');
    const std::string d = Frame(payload, notify::OP_TYPE_DATA, 1024);
    ASSERT_EQ(d.size(), 1024u) << c.payload;
    EXPECT_EQ(d[0], 4);
    // The length field keeps the length before the cut.
    EXPECT_EQ(Byte2Int(Bytes(d.substr(1, 4))), static_cast<std::int32_t>(c.payload));
    EXPECT_EQ(d.substr(5, c.kept), payload.substr(0, c.kept));
    // After the kept payload only zero padding may follow. For a full datagram the search starts
    // at the very end and finds nothing either.
    EXPECT_EQ(d.find_first_not_of('\0', 5 + c.kept), std::string::npos) << c.payload;
    // The receiver takes min(length, 1019) bytes.
    EXPECT_EQ(Unframe(Bytes(d)).payload, payload.substr(0, c.kept));
  }
}

// The length field comes from the sender and may not match the data. A negative or zero value
// yields no payload, and a value over 1019 is cut to the buffer: 100000 gives the three data bytes
// and 1016 zeros.
TEST(DatagramFraming, ReceiverReadsLengthFieldAgainstTheBuffer) {
  struct Case {
    std::string name;
    std::int32_t length;
    std::string data;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"negative length: no payload", -5, "abc", ""},
      {"zero length: no payload", 0, "abc", ""},
      {"shorter than the data", 2, "abc", "ab"},
      // A short datagram lands in a zero-filled buffer: zero bytes follow the data.
      {"longer than the data", 6, "abc", std::string("abc\0\0\0", 6)},
      {"longer than the buffer", 100000, "abc", "abc" + std::string(1016, '\0')},
  };
  for (const auto& c : cases) {
    // Lays out by hand what a receiver would hold: type at 0, length at 1 to 4, data from 5, zeros
    // after it.
    std::vector<std::uint8_t> buffer(1024, 0);
    buffer[0] = 0;
    const auto len = Int2Byte(c.length);
    std::copy(len.begin(), len.end(), buffer.begin() + 1);
    std::copy(c.data.begin(), c.data.end(), buffer.begin() + 5);
    const auto d = Unframe(buffer);
    EXPECT_EQ(d.type, 0) << c.name;
    EXPECT_EQ(d.payload, c.expected) << c.name;
  }
}

// Names are not looked up and IPv6 is not taken. FromText reports this through an empty ip rather
// than by throwing, so a caller has to test ip before dereferencing it.
TEST(NodeAddresses, OnlyIpv4LiteralsParse) {
  EXPECT_EQ(notify::UdpAddr::FromText("127.0.0.1", 9).Text(), "127.0.0.1:9");
  EXPECT_FALSE(notify::UdpAddr::FromText("localhost", 9).ip);
  EXPECT_FALSE(notify::UdpAddr::FromText("::1", 9).ip);
  EXPECT_FALSE(notify::UdpAddr::FromText("", 9).ip);
}

TEST(NodePayloads, CompactSortedAndEscaped) {
  EXPECT_EQ(notify::DeleteInfoNotice("5f1a2b3c4d5e6f7a8b9c0d1e"),
            R"({"infoid":"5f1a2b3c4d5e6f7a8b9c0d1e","stype":"deleteInfo"})");
  EXPECT_EQ(notify::UpdateInfoNotice("5f1a2b3c4d5e6f7a8b9c0d1e", "bid<&>"),
            R"({"coll":"bid\u003c\u0026\u003e","infoid":"5f1a2b3c4d5e6f7a8b9c0d1e",)"
            R"("stype":"updateInfo"})");
  // Without a collection the key is left out entirely, not written as null.
  EXPECT_EQ(notify::UpdateInfoNotice("x", std::nullopt), R"({"infoid":"x","stype":"updateInfo"})");
  // Without the indexNode setting stype is empty; an id that is no object id is the zero id.
  EXPECT_EQ(notify::IndexNotice("nope", "招标"),
            R"({"coll":"招标","query":{"_id":{"$gte":"000000000000000000000000",)"
            R"("$lte":"000000000000000000000000"}},"stype":""})");
}

// A changed document concerns the project as soon as one of its fields is in ElementsPro. The
// summary field alone is not enough, but summary together with budget is.
TEST(NodePayloads, ProjectFieldsDecideTheProjectNotice) {
  using common::Document;
  using common::Value;
  EXPECT_EQ(notify::ElementsPro.size(), 23u);
  EXPECT_FALSE(notify::TouchesProject(Document{{"summary", Value(true)}}));
  EXPECT_TRUE(notify::TouchesProject(Document{{"summary", Value(true)}, {"budget", Value(1)}}));
  EXPECT_FALSE(notify::TouchesProject(Document{{"title", Value()}}));  // a null mark is absent
  EXPECT_TRUE(notify::TouchesProject(Document{{"s_winner", Value("Veltro维护")}}));
}

// Unescaped, the body "x&y=z" would end at the ampersand and add a parameter y to the request. A
// space becomes a plus sign, and the comma between recipients becomes %2C.
TEST(AlertMail, QueryValuesAreEscaped) {
  EXPECT_EQ(notify::MailUrl("http://m/send", "a@b.c,d@e.f", "t 1", "x&y=z"),
            "http://m/send?to=a%40b.c%2Cd%40e.f&title=t+1&body=x%26y%3Dz");
  const auto alert = notify::UnansweredProbeAlert("indexer", "127.0.0.1:9", 0);
  EXPECT_EQ(alert.title, "数据处理程序异常监控通知--indexer");
  EXPECT_EQ(alert.body, "应用：indexer，ip-port：127.0.0.1:9，监控通信未成功，检测异常时间" +
                            notify::ClockTime(0) + "，请负责人检查程序并处理。");
  EXPECT_EQ(notify::ClockTime(0).size(), 5u);
}

// A local peer for the endpoint: receives datagrams and answers from its own port.
class Peer {
 public:
  // Binds to port 0 so the kernel chooses a free port, then reads the choice back for the tests to
  // send to.
  Peer() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A datagram that never comes ends the receive after five seconds instead of hanging the test.
    timeval tv{5, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }
  // The buffer is twice the datagram size, so one longer than 1024 bytes would show in the size
  // checks. A timeout or error gives an empty string.
  std::string Receive() {
    std::string buf(2048, '\0');
    const auto n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? n : 0);
    return buf;
  }
  // The address must hold an ip, which is dereferenced without a check. It is already in network
  // byte order, whereas the port is in host order and has to be converted.
  void SendTo(const notify::UdpAddr& to, const std::string& datagram) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = *to.ip;
    a.sin_port = htons(static_cast<std::uint16_t>(to.port));
    ::sendto(fd_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a),
             sizeof a);
  }

 private:
  common::UniqueFd fd_;
  // The port the kernel chose, in host byte order.
  int port_ = 0;
};

// Waits for a condition the reader thread brings about; fails after 5 seconds.
template <class F>
bool Eventually(F&& done) {
  // 500 rounds of 10 ms make the five seconds. The condition is tested before each sleep, so one
  // that already holds costs no wait.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The process-wide endpoint on a free loopback port (tests run one per process, in any order).
std::optional<notify::UdpAddr> BoundEndpoint() {
  // The static initialiser runs once per process, so later callers get the same address without
  // listening again. Local has to be set before Listen, and Bound then tells the port that
  // replaced the 0.
  static const auto bound = [] {
    auto& endpoint = notify::Udpclient();
    endpoint.Local = "127.0.0.1:0";
    endpoint.Listen(notify::processUdpMsg);
    return endpoint.Bound();
  }();
  return bound;
}

// Follows one probe from sending to acknowledgement. The handler runs on the endpoint's reader
// thread, so changes to the map are awaited with Eventually instead of being read at once.
TEST(UdpEndpoint, ProbesAreClearedByTheirAcknowledgementOnly) {
  const auto self = BoundEndpoint();
  ASSERT_TRUE(self);

  Peer app;
  auto& pending = notify::UdpTaskMap();
  // The key is made of the time, the id and "monitor", so 77 and "a1" give 77-a1-monitor.
  const std::string key =
      notify::udpNode("127.0.0.1", "a1", "app", "ops@example.com", app.port(), 77);
  EXPECT_EQ(key, "77-a1-monitor");
  const std::string probe = app.Receive();
  ASSERT_EQ(probe.size(), 1024u);
  // The probe goes out as a data datagram, type 4, and its payload carries the key that the
  // application has to send back.
  const auto d = Unframe(Bytes(probe));
  EXPECT_EQ(d.type, 4);
  EXPECT_EQ(d.payload, R"({"key":"77-a1-monitor","stype":"monitor"})");
  ASSERT_EQ(pending.Size(), 1u);

  // Neither an empty acknowledgement, another key nor a data datagram clears it.
  app.SendTo(*self, Frame("", notify::OP_NOOP, 1024));
  // This key has the right id but another time, so an acknowledgement must match the whole key and
  // not just the application.
  app.SendTo(*self, Frame("78-a1-monitor", notify::OP_NOOP, 1024));
  app.SendTo(*self, Frame(key, notify::OP_TYPE_DATA, 1024));
  // One reader takes the datagrams in order: once a later probe's acknowledgement has cleared
  // it, the three above have been handled.
  const std::string sentinel = notify::udpNode("127.0.0.1", "s1", "sentinel", "", app.port(), 78);
  // Takes the sentinel's own probe off the socket, so that the next Receive returns the repeated
  // probe.
  app.Receive();
  ASSERT_EQ(pending.Size(), 2u);
  app.SendTo(*self, Frame(sentinel, notify::OP_NOOP, 1024));
  ASSERT_TRUE(Eventually([&] { return pending.Size() == 1; }));
  // The remaining entry must be the first probe; the size alone would not tell which of the two
  // was cleared.
  ASSERT_EQ(pending.Snapshot()[0].first, key);
  // A probe with the same key replaces the pending one; one acknowledgement clears both.
  notify::udpNode("127.0.0.1", "a1", "app", "ops@example.com", app.port(), 77);
  app.Receive();
  ASSERT_EQ(pending.Size(), 1u);
  app.SendTo(*self, Frame(key, notify::OP_NOOP, 1024));
  EXPECT_TRUE(Eventually([&] { return pending.Size() == 0; }));
}

// The time is an argument of SweepPending, so the test needs no waiting. At ages 10 and 120
// nothing happens, at 121 the probe is sent again, and at 181 it is removed with an alert.
TEST(ProbeSweep, ResendsOnceThenRemoves) {
  ASSERT_TRUE(BoundEndpoint());
  auto& pending = notify::UdpTaskMap();
  Peer app;
  const auto sent = 1000;
  const std::string key = notify::udpNode("127.0.0.1", "q1", "quiet", "", app.port(), sent);
  app.Receive();
  // Within 120 seconds nothing is sent again.
  notify::SweepPending(sent + 10, "");
  notify::SweepPending(sent + 120, "");
  ASSERT_EQ(pending.Snapshot().size(), 1u);
  // The count of resends is still 0 at exactly 120 seconds, so the limit has to be passed, not
  // just reached.
  EXPECT_EQ(pending.Snapshot()[0].second->retry, 0);
  // The first expired pass resends the same payload.
  notify::SweepPending(sent + 121, "");
  // The key inside the payload is unchanged, so an answer to either copy settles the same entry.
  const auto again = Unframe(Bytes(app.Receive()));
  EXPECT_EQ(again.payload, R"({"key":")" + key + R"(","stype":"monitor"})");
  // A resend alone does not take the probe off the map; it is still waiting for its
  // acknowledgement.
  ASSERT_EQ(pending.Size(), 1u);
  // The next one gives up on it (no mail service here: the alert is only logged).
  CaptureStderr();
  notify::SweepPending(sent + 181, "");
  const std::string log = GetCapturedStderr();
  EXPECT_EQ(pending.Size(), 0u);
  EXPECT_NE(log.find(R"(monitor: the alert "数据处理程序异常监控通知--quiet" was not mailed)"),
            std::string::npos)
      << log;
}

// A sweep works on a snapshot, and a new probe may be stored under the same key in the meantime.
// Removing by key alone would then lose the new one, so RemoveIf also takes the node the caller
// saw and does nothing if another has replaced it.
TEST(TaskMapEntries, RemoveIfKeepsANewerProbe) {
  notify::TaskMap map;
  notify::UdpNode node;
  node.data = "old";
  map.Store("k", node);
  // Refers to the first node, which the second Store replaces under the same key.
  const auto old = map.Snapshot()[0].second;
  node.data = "new";
  map.Store("k", node);
  EXPECT_FALSE(map.RemoveIf("k", old));
  EXPECT_EQ(map.Snapshot()[0].second->data, "new");
  EXPECT_TRUE(map.Remove("k"));
  // The second removal finds nothing and says so.
  EXPECT_FALSE(map.Remove("k"));
}

// A failed send is tried again in the background: the sender (a request handler) goes on, and
// the endpoint still delivers what follows.
TEST(UdpEndpoint, FailedSendsLeaveTheEndpointWorking) {
  // A client of the test's own, so the failing sends do not touch the process-wide endpoint.
  notify::UdpClient client;
  client.Local = "127.0.0.1:0";
  client.Listen([](std::uint8_t, std::string, notify::UdpAddr) {});
  ASSERT_TRUE(client.Bound());
  // Refused by the kernel at once: a broadcast address without SO_BROADCAST.
  const auto nowhere = notify::UdpAddr::FromText("255.255.255.255", 9);
  for (int i = 0; i < 3; ++i) {
    // The result must report the failure at once and say that another try follows, so a caller
    // does not take sent = false for the final loss of the datagram.
    const store::SendResult r = client.WriteUdp("{}", notify::OP_TYPE_DATA, nowhere);
    EXPECT_FALSE(r.sent);
    EXPECT_NE(r.error.find("tried again in the background"), std::string::npos) << r.error;
  }
  Peer app;
  const store::SendResult r = client.WriteUdp("after", notify::OP_TYPE_DATA,
                                              notify::UdpAddr::FromText("127.0.0.1", app.port()));
  EXPECT_TRUE(r.sent) << r.error;
  EXPECT_EQ(r.error, "");
  // The peer receives the later datagram although the earlier ones may still be waiting for their
  // next try.
  EXPECT_EQ(Unframe(Bytes(app.Receive())).payload, "after");
}

// These failures cannot be cured by trying again, so each send has to return its exact reason and
// leave nothing in the resend queue.
TEST(UdpEndpoint, SendsToUnusableAddressesOrFromAnUnboundEndpointFailWithTheirReason) {
  notify::UdpClient bound;
  bound.Local = "127.0.0.1:0";
  bound.Listen([](std::uint8_t, std::string, notify::UdpAddr) {});
  ASSERT_TRUE(bound.Bound());
  const notify::UdpClient unbound;
  Peer app;
  struct Case {
    const char* name;
    // A reference, so one table can name both the bound and the unbound client; both are declared
    // before the table and outlive it.
    const notify::UdpClient& client;
    notify::UdpAddr to;
    std::string reason;
  };
  // For the port past the range the peer's own port is added to 65536. Cut to 16 bits it would be
  // that port again and the datagram would arrive, which the receive at the end would reveal.
  const std::vector<Case> cases = {
      {"host name", bound, notify::UdpAddr::FromText("localhost", app.port()), "no IPv4 address"},
      {"empty address", bound, notify::UdpAddr::FromText("", app.port()), "no IPv4 address"},
      {"port 0", bound, notify::UdpAddr::FromText("127.0.0.1", 0), "port 0 is out of 1..65535"},
      {"negative port", bound, notify::UdpAddr::FromText("127.0.0.1", -1),
       "port -1 is out of 1..65535"},
      {"port past the range", bound, notify::UdpAddr::FromText("127.0.0.1", 65536 + app.port()),
       fmt::format("port {} is out of 1..65535", 65536 + app.port())},
      {"unbound endpoint", unbound, notify::UdpAddr::FromText("127.0.0.1", app.port()),
       "the UDP endpoint is not bound"},
  };
  for (const Case& c : cases) {
    const store::SendResult r = c.client.WriteUdp(c.name, notify::OP_TYPE_DATA, c.to);
    EXPECT_FALSE(r.sent) << c.name;
    EXPECT_EQ(r.error, c.reason) << c.name;
    // Unusable judges the address alone, so it is empty just for the case where the client is at
    // fault.
    EXPECT_EQ(c.to.Unusable().empty(), c.reason == "the UDP endpoint is not bound") << c.name;
  }
  EXPECT_EQ(bound.Waiting(), 0u);  // nothing of them waits for another try
  // Nothing of them arrived: the next datagram to the peer is the first it gets.
  ASSERT_TRUE(bound
                  .WriteUdp("usable", notify::OP_TYPE_DATA,
                            notify::UdpAddr::FromText("127.0.0.1", app.port()))
                  .sent);
  // If one of the refused sends had gone out, its case name would be read here instead.
  EXPECT_EQ(Unframe(Bytes(app.Receive())).payload, "usable");
}

// The resend queue never drops a datagram silently: neither one it has no room for nor one
// whose five tries all failed.
TEST(UdpEndpoint, ResendQueueLogsEveryDatagramItDrops) {
  // With room for two datagrams, a1 and a2 wait for their next tries and a3 is turned away at
  // once. The short wait between tries lets the five of each finish quickly.
  notify::UdpClient client;
  client.Local = "127.0.0.1:0";
  // Both limits are set before Listen, so they apply from the first send on.
  client.ResendWait = 5ms;
  client.MostResends = 2;
  client.Listen([](std::uint8_t, std::string, notify::UdpAddr) {});
  ASSERT_TRUE(client.Bound());
  const auto nowhere = notify::UdpAddr::FromText("255.255.255.255", 9);
  // The capture starts before the first send and ends after the queue is empty, because lines
  // about failed resends are written in the background.
  CaptureStderr();
  std::vector<store::SendResult> sent;
  for (const char* id : {"a1", "a2", "a3"}) {
    sent.push_back(
        client.WriteUdp("{}", notify::OP_TYPE_DATA, nowhere, fmt::format("indexNode (id {})", id)));
  }
  // The outcome is only stored here. Asserting at once could leave the test early with stderr
  // still captured.
  const bool settled = Eventually([&] { return client.Waiting() == 0; });
  const std::string log = GetCapturedStderr();
  ASSERT_TRUE(settled);
  for (const auto& r : sent) EXPECT_FALSE(r.sent);
  EXPECT_NE(sent[0].error.find("tried again in the background"), std::string::npos);
  EXPECT_NE(sent[2].error.find("dropped, 2 datagrams already wait for another try"),
            std::string::npos)
      << sent[2].error;
  struct Line {
    const char* id;
    const char* why;
  };
  for (const auto& l :
       {Line{"a1", "5 tries failed, the last: "}, Line{"a2", "5 tries failed, the last: "},
        Line{"a3", "dropped, 2 datagrams already wait for another try"}}) {
    const std::string head =
        fmt::format("udp: dropped the datagram for indexNode (id {}) to 255.255.255.255:9: ", l.id);
    const auto at = log.find(head);
    // The position is used to cut the line out below, so a missing line must end the test here.
    ASSERT_NE(at, std::string::npos) << l.id << "\n" << log;
    // Only the text up to the line's end is searched; otherwise the reason logged for another
    // datagram could satisfy the check.
    EXPECT_NE(log.substr(at, log.find('\n', at) - at).find(l.why), std::string::npos) << log;
  }
}

// Node settings as the process reads them; restored after each case.
class NodeSetting : public testing::Test {
 protected:
  // Sysconfig is global to the process, so it is put back even when an assertion ended the test
  // early.
  void TearDown() override { common::Sysconfig = saved_; }
  // Replaces the whole configuration with at most one setting. A null value means that the setting
  // is absent, not that it is present and null.
  static void Set(std::string_view name, Value setting) {
    Document config;
    if (!setting.is_null()) config.emplace(std::string(name), std::move(setting));
    common::Sysconfig = Value(std::move(config));
  }

 private:
  // Initialised when the fixture is constructed, so before a test body can call Set.
  Value saved_ = common::Sysconfig;
};

// For each bad setting three places must agree on the reason: NodeUnusable, the result of
// SendToNode and the log line, which also names the notice's id.
TEST_F(NodeSetting, UnusableSettingsFailWithTheirReasonAndALogLine) {
  // The endpoint must be bound, so that the failures below come from the setting and not from an
  // endpoint that cannot send.
  ASSERT_TRUE(BoundEndpoint());
  Peer node;
  const auto at = [&](Value addr, Value port) {
    return Value(Document{{"addr", std::move(addr)}, {"port", std::move(port)}});
  };
  struct Case {
    const char* name;
    Value setting;
    std::string reason;
  };
  // A setting that is no object counts as missing, and an addr that is no text counts as no addr.
  // A missing port is reported as port 0.
  const std::vector<Case> cases = {
      {"missing", Value(), "no setting indexNode"},
      {"no object", Value("127.0.0.1"), "no setting indexNode"},
      {"no addr", Value(Document{{"port", Value(node.port())}}), "setting indexNode has no addr"},
      {"addr no text", at(Value(127), Value(node.port())), "setting indexNode has no addr"},
      {"host name", at(Value("localhost"), Value(node.port())),
       "the addr of setting indexNode is no IPv4 address"},
      {"IPv6", at(Value("::1"), Value(node.port())),
       "the addr of setting indexNode is no IPv4 address"},
      {"no port", Value(Document{{"addr", Value("127.0.0.1")}}),
       "setting indexNode: port 0 is out of 1..65535"},
      {"port 0", at(Value("127.0.0.1"), Value(0)), "setting indexNode: port 0 is out of 1..65535"},
      {"port past the range", at(Value("127.0.0.1"), Value(70000)),
       "setting indexNode: port 70000 is out of 1..65535"},
  };
  const std::string id = "5f1a2b3c4d5e6f7a8b9c0d1e";
  for (const Case& c : cases) {
    Set(notify::kIndexNode, c.setting);
    EXPECT_EQ(notify::NodeUnusable(notify::kIndexNode), c.reason) << c.name;
    // Only the send is captured, so the line found must come from SendToNode and not from the
    // NodeUnusable call above.
    CaptureStderr();
    const store::SendResult r =
        notify::SendToNode(notify::kIndexNode, notify::IndexNotice(id, "b"));
    const std::string log = GetCapturedStderr();
    EXPECT_FALSE(r.sent) << c.name;
    EXPECT_EQ(r.error, c.reason) << c.name;
    EXPECT_NE(log.find(fmt::format("udp: notice to indexNode (id {}) not sent: {}", id, c.reason)),
              std::string::npos)
        << c.name << ": " << log;
  }
  // A usable setting: the notice leaves, and it is the first the node gets.
  Set(notify::kIndexNode, at(Value("127.0.0.1"), Value(node.port())));
  // An empty reason means that the setting can be used.
  EXPECT_EQ(notify::NodeUnusable(notify::kIndexNode), "");
  const store::SendResult r = notify::BiddingIndexUdp(id, "bidding");
  EXPECT_TRUE(r.sent) << r.error;
  // The expected payload is built while the same setting is in force, because IndexNotice takes
  // its stype from there.
  EXPECT_EQ(Unframe(Bytes(node.Receive())).payload, notify::IndexNotice(id, "bidding"));
}

// The id sits in a different place for each kind of payload: under query._id for an index notice,
// under infoid for update and delete notices, and under key for a probe. Text without an id, or
// that is no JSON at all, gives "-", so a log line can be written for any payload.
TEST(NodePayloads, LogLinesNameThePayloadsId) {
  const std::string id = "5f1a2b3c4d5e6f7a8b9c0d1e";
  EXPECT_EQ(notify::PayloadId(notify::IndexNotice(id, "bidding")), id);
  EXPECT_EQ(notify::PayloadId(notify::UpdateInfoNotice(id, "bidding")), id);
  EXPECT_EQ(notify::PayloadId(notify::DeleteInfoNotice(id)), id);
  EXPECT_EQ(notify::PayloadId(notify::UpdateProNotice("p1", Value("{}"))), "p1");
  EXPECT_EQ(notify::PayloadId(R"({"key":"77-a1-monitor","stype":"monitor"})"), "77-a1-monitor");
  EXPECT_EQ(notify::PayloadId(R"({"stype":"x"})"), "-");
  EXPECT_EQ(notify::PayloadId("not json"), "-");
}

// A mail service of the test's own on 127.0.0.1: answers each request with `status`, or never
// answers while `status` is 0.
class MailService {
 public:
  // The thread is started last, when the listener and the port are ready for it. Failures are
  // noted with EXPECT, because the ASSERT macros return from the function and cannot be used in a
  // constructor.
  explicit MailService(int status) : status_(status) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: the flag is set first, then the shutdown wakes a thread blocked in accept,
  // and only after the join does the listener's descriptor get closed by its member.
  ~MailService() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string Api() const { return fmt::format("http://127.0.0.1:{}/sendmail", port_); }

 private:
  // Handles one connection at a time on the service's thread, until the destructor stops it.
  void Serve() {
    while (!stop_) {
      common::UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
      // The accept fails once the destructor has shut the listener down, which is the usual way
      // out of the loop.
      if (!conn) return;
      std::string request;
      char buf[4096];
      // The request may arrive in several pieces, so reading goes on until the blank line that
      // ends the headers. The status is fixed, so nothing in the request is looked at.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // Keeps the connection open without a reply, so the client runs into its own timeout. The
      // thread stays here until the service is destroyed.
      if (status_ == 0) {
        while (!stop_) std::this_thread::sleep_for(20ms);
        return;
      }
      // The length 2 matches the body "ok", and the connection is closed at the end of the pass as
      // announced. MSG_NOSIGNAL keeps a client that has already gone from ending the test process
      // with SIGPIPE.
      const std::string reply =
          fmt::format("HTTP/1.1 {} X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", status_);
      (void)::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

  int status_;
  common::UniqueFd listener_;
  int port_ = 0;
  // Written by the destructor and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class AlertMailService : public testing::Test {
 protected:
  // Half a second bounds the case of the silent service, which would otherwise last as long as the
  // normal timeouts.
  void SetUp() override { store::SetTimeouts({500ms, 500ms}); }
  void TearDown() override { store::SetTimeouts(saved_); }

 private:
  // Read during construction, before SetUp changes the process-wide timeouts.
  store::StoreTimeouts saved_ = store::Timeouts();
};

// Only answers such as 200 and 204 count as sent. A redirect is reported as a failure like 404 and
// 500, since the mail was not taken. An API that is unset or no http URL is refused with a reason
// that names the setting.
TEST_F(AlertMailService, SendsTellWhetherTheServiceTookTheMail) {
  struct Case {
    const char* name;
    int status;  // of a service of the test's; -1: the api is given as it is
    std::string api;
    std::string reason;  // "" when sent; else a part of the reason
  };
  int closed_port = 0;
  {
    // Starts a service only to learn a port, then destroys it. The port was free a moment ago and
    // now has no listener, so a connection to it is refused.
    const MailService gone(200);
    // The text after the last colon is the port followed by "/sendmail"; stoi stops at the slash.
    closed_port = std::stoi(gone.Api().substr(gone.Api().rfind(':') + 1));
  }
  const std::vector<Case> cases = {
      {"ok", 200, "", ""},
      {"no content", 204, "", ""},
      {"redirect", 302, "", "the mail service answered 302"},
      {"not found", 404, "", "the mail service answered 404"},
      {"busy", 500, "", "the mail service answered 500"},
      {"silent", 0, "", "mail service: Timeout was reached"},
      {"nothing listens", -1, fmt::format("http://127.0.0.1:{}/sendmail", closed_port),
       "mail service: Could"},
      {"unset", -1, "", "no mail service: setting jkmail.api is unset"},
      {"no http", -1, "ftp://127.0.0.1/sendmail", "setting jkmail.api is no http or https URL"},
      {"no URL", -1, "127.0.0.1:25", "setting jkmail.api is no http or https URL"},
  };
  for (const Case& c : cases) {
    // A service exists only for cases with a status, and it is stopped at the end of each pass.
    // The API then comes from the service, otherwise from the case.
    std::optional<MailService> service;
    if (c.status >= 0) service.emplace(c.status);
    const std::string api = service ? service->Api() : c.api;
    const store::SendResult r = notify::SendMail(api, "app", "a@b.c", "t", "b");
    EXPECT_EQ(r.sent, c.reason.empty()) << c.name << ": " << r.error;
    if (c.reason.empty()) {
      EXPECT_EQ(r.error, "") << c.name;
    } else {
      // Only a part is compared, because the full reason may carry more detail about the failed
      // connection.
      EXPECT_NE(r.error.find(c.reason), std::string::npos) << c.name << ": " << r.error;
    }
  }
}

// The test has no result to inspect from MailAlert, so the log must tell which alert was lost and
// why. The two calls differ in their cause: one service answers 500, the other is not configured.
TEST_F(AlertMailService, AnAlertThatIsNotMailedIsLogged) {
  const MailService busy(500);
  CaptureStderr();
  notify::MailAlert(busy.Api(), "app", "a@b.c", {"数据处理程序异常监控通知--app", "body"});
  notify::MailAlert("", "app", "a@b.c", {"Veltro维护平台异常监控通知--svc", "body"});
  const std::string log = GetCapturedStderr();
  EXPECT_NE(log.find(R"(monitor: the alert "数据处理程序异常监控通知--app" was not mailed: )"
                     "the mail service answered 500"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"(monitor: the alert "Veltro维护平台异常监控通知--svc" was not mailed: )"
                     "no mail service: setting jkmail.api is unset"),
            std::string::npos)
      << log;
}

}  // namespace
