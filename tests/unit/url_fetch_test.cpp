#include "store/url_fetch.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "common/convert.hpp"
#include "common/json.hpp"
#include "common/unique_fd.hpp"
#include "store/oss_sign.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The bytes of a body file.
std::string Contents(const store::BodyFile& file) {
  std::string out(file.size(), '\0');
  std::size_t done = 0;
  // ReadAt may give fewer bytes than asked for, so the loop goes on from the offset reached. If
  // reading ends early, the text is cut to what arrived, and a comparison fails on its length
  // instead of on padding.
  while (done < out.size()) {
    const ssize_t n = file.ReadAt(out.data() + done, out.size() - done, done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// Tests unpack this as [r, body], so the order of the members matters.
struct Fetched {
  store::FetchResult result;
  std::string body;  // what the body file holds afterwards
};

Fetched Fetch(const std::string& url, const store::FetchAllow& allow,
              const store::FetchLimits& limits = {}) {
  std::string error;
  auto file = store::BodyFile::Make(error);
  EXPECT_TRUE(file) << error;
  // EXPECT_TRUE records the failure but goes on; without this return the line below would
  // dereference a file that was not made.
  if (!file) return {};
  Fetched out{store::FetchUrl(url, allow, *file, limits), {}};
  // Read after the fetch has ended, and copied, because the file goes away when this function
  // returns.
  out.body = Contents(*file);
  return out;
}

struct AddressCase {
  const char* address;
  bool is_public;
};

TEST(UrlFetch, AddressesThatAreNotPublicAreRefused) {
  const AddressCase cases[] = {
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"::1", false},
      {"10.0.0.1", false},
      {"10.255.255.255", false},
      {"172.16.0.1", false},
      {"172.31.255.254", false},
      {"192.168.1.1", false},
      {"100.64.0.1", false},
      {"169.254.169.254", false},
      {"fe80::1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"ff02::1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"255.255.255.255", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", false},
      {"64:ff9b::a00:1", false},
      {"2002:a00:1::", false},
      {"0.1.2.3", false},
      // Public addresses, and neighbours of the private blocks.
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"172.15.255.255", true},
      {"172.32.0.1", true},
      {"100.128.0.1", true},
      {"11.0.0.1", true},
      {"2606:4700:4700::1111", true},
      {"64:ff9b::808:808", true},
      {"2002:808:808::", true},
  };
  for (const auto& c : cases) {
    // The function gives the reason for a refusal, or nothing for a public address. Text that is
    // no address at all gets a reason too, so it cannot pass as public.
    const auto why = store::NonPublicAddressText(c.address);
    EXPECT_EQ(!why.has_value(), c.is_public) << c.address << ": " << why.value_or("public");
  }
  EXPECT_EQ(store::NonPublicAddressText("not-an-ip"), "not an address");

  // The socket-address form agrees with the text form.
  sockaddr_in in{};
  in.sin_family = AF_INET;
  inet_pton(AF_INET, "192.168.0.10", &in.sin_addr);
  EXPECT_EQ(store::NonPublicAddress(reinterpret_cast<sockaddr*>(&in)), "private");
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:10.0.0.1", &in6.sin6_addr);
  // The mapped form has a reason of its own; the private address inside it is not what gets
  // reported.
  EXPECT_EQ(store::NonPublicAddress(reinterpret_cast<sockaddr*>(&in6)), "IPv4-mapped");
}

TEST(UrlFetch, AllowListNamesHostsAndAddresses) {
  const auto config = common::ParseJson(
      R"({"fetch_allow": ["127.0.0.1", "Files.Internal", "::1", 7, "not an address!"]})");
  ASSERT_TRUE(config);
  const auto allow = store::FetchAllow::FromConfig(*config);
  EXPECT_TRUE(allow.AllowsHost("files.internal"));
  EXPECT_TRUE(allow.AllowsHost("127.0.0.1"));
  EXPECT_TRUE(allow.AllowsHost("[::1]"));
  EXPECT_FALSE(allow.AllowsHost("127.0.0.2"));
  EXPECT_FALSE(allow.AllowsHost("other.internal"));

  sockaddr_in in{};
  in.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
  EXPECT_TRUE(allow.AllowsAddress(reinterpret_cast<sockaddr*>(&in)));
  inet_pton(AF_INET, "127.0.0.2", &in.sin_addr);
  EXPECT_FALSE(allow.AllowsAddress(reinterpret_cast<sockaddr*>(&in)));

  // Missing or malformed settings allow nothing.
  for (const char* text : {R"({})", R"({"fetch_allow": "127.0.0.1"})"}) {
    const auto none = store::FetchAllow::FromConfig(*common::ParseJson(text));
    EXPECT_FALSE(none.AllowsHost("127.0.0.1")) << text;
  }
}

// Fetches that must fail before any byte is exchanged: no server is needed for them.
TEST(UrlFetch, RefusesSchemesAndInternalHostsBeforeConnecting) {
  const store::FetchAllow none;
  using store::FetchFailure;
  struct Case {
    const char* url;
    const char* error_part;
    FetchFailure why;
  };
  // The scheme is looked at before the host, so the gopher row reports its scheme and not
  // loopback. localhost is a name, and it is refused for the address it stands for.
  const Case cases[] = {
      {"file:///etc/passwd", "scheme refused", FetchFailure::kBadUrl},
      {"ftp://8.8.8.8/x", "scheme refused", FetchFailure::kBadUrl},
      {"gopher://127.0.0.1/", "scheme refused", FetchFailure::kBadUrl},
      {"http://127.0.0.1:9/x", "loopback", FetchFailure::kRefused},
      {"http://localhost:9/x", "loopback", FetchFailure::kRefused},
      {"http://[::1]:9/x", "loopback", FetchFailure::kRefused},
      {"http://10.1.2.3:9/x", "private", FetchFailure::kRefused},
      {"http://169.254.169.254/latest/meta-data/", "link-local", FetchFailure::kRefused},
      {"http://[::ffff:127.0.0.1]:9/", "IPv4-mapped", FetchFailure::kRefused},
      {"http://0.0.0.0:9/", "unspecified", FetchFailure::kRefused},
      {"not a url", "not a URL", FetchFailure::kBadUrl},
  };
  for (const auto& c : cases) {
    const auto [r, body] = Fetch(c.url, none);
    EXPECT_FALSE(r.ok) << c.url;
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << c.url << ": " << r.error;
    EXPECT_EQ(r.why, c.why) << c.url;
    EXPECT_TRUE(body.empty());
  }

  // On the allow list the address is connected to (nothing listens there).
  const store::FetchAllow loopback({"127.0.0.1"});
  const auto r = Fetch("http://127.0.0.1:9/x", loopback).result;
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.find("refused:"), std::string::npos) << r.error;
  // kNetwork shows that the address check let the request through and that the connection itself
  // failed.
  EXPECT_EQ(r.why, FetchFailure::kNetwork);
  // ... but not a neighbour of it.
  EXPECT_NE(Fetch("http://127.0.0.2:9/x", loopback).result.error.find("loopback"),
            std::string::npos);
}

// A web server on 127.0.0.1 that answers each path with canned bytes, one connection at a time;
// "stall" paths send their bytes and then keep the connection open without a word.
class CannedServer {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back. The
  // socket listens before the thread starts, so a client that connects at once waits in the queue.
  explicit CannedServer(std::map<std::string, std::string> replies) : replies_(std::move(replies)) {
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
  ~CannedServer() {
    // stop_ ends the wait of a stall path, and the shutdown wakes an accept that is blocking. The
    // join has to come before the members are destroyed, because the thread uses them.
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void Serve() {
    while (!stop_) {
      common::UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
      if (!conn) return;
      std::string request(4096, '\0');
      // One recv is taken to bring the whole request line, which is the part needed here.
      const ssize_t n = ::recv(conn.get(), request.data(), request.size(), 0);
      if (n <= 0) continue;
      request.resize(static_cast<std::size_t>(n));
      // The path lies between the first two blanks: in "GET /ok HTTP/1.1" start is 4 and the next
      // blank is at 7, which leaves the three characters /ok.
      const auto start = request.find(' ') + 1;
      const std::string path = request.substr(start, request.find(' ', start) - start);
      const auto found = replies_.find(path);
      const std::string reply = found == replies_.end()
                                    ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
                                    : found->second;
      (void)::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      // While this waits, no other connection is accepted, so a table that includes a stall path
      // has to list it last.
      if (path.starts_with("/stall")) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  std::map<std::string, std::string> replies_;
  common::UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Lines passed in headers must bring their own \r\n, since the blank line that ends the head
// follows them directly.
std::string Reply(const std::string& status, const std::string& body,
                  const std::string& headers = "") {
  return "HTTP/1.1 " + status +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         headers + "\r\n" + body;
}

TEST(UrlFetch, BoundsStatusRedirectsSizeAndStalls) {
  const std::string big(3000, 'x');
  CannedServer server({
      {"/ok", Reply("200 OK", "hello")},
      {"/missing", Reply("404 Not Found", "no such file")},
      {"/error", Reply("500 Internal Server Error", "oops")},
      {"/big", Reply("200 OK", big)},
      // No length announced: the bound is kept while the body arrives.
      {"/big-unannounced", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big},
      // The redirect's own body is not the file's.
      {"/hop", Reply("302 Found", "moved to /ok", "Location: /ok\r\n")},
      {"/to-private", Reply("301 Moved", "", "Location: http://10.0.0.1:9/x\r\n")},
      {"/to-file", Reply("302 Found", "", "Location: file:///etc/passwd\r\n")},
      {"/loop", Reply("302 Found", "", "Location: /loop\r\n")},
      {"/stall", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"},
  });
  const store::FetchAllow allow({"127.0.0.1"});
  store::FetchLimits limits;
  limits.max_bytes = 1000;
  limits.stall = std::chrono::seconds(1);
  limits.max_redirects = 3;

  using store::FetchFailure;
  struct Case {
    const char* path;
    bool ok;
    const char* body_or_error;
    FetchFailure why;
  };
  const Case cases[] = {
      {"/ok", true, "hello", FetchFailure::kNone},
      {"/hop", true, "hello", FetchFailure::kNone},
      {"/missing", false, "status 404", FetchFailure::kStatus},
      {"/error", false, "status 500", FetchFailure::kStatus},
      {"/big", false, "larger than 1000", FetchFailure::kTooLarge},
      {"/big-unannounced", false, "larger than 1000", FetchFailure::kTooLarge},
      {"/to-private", false, "private", FetchFailure::kRefused},
      {"/to-file", false, "scheme refused", FetchFailure::kBadUrl},
      {"/loop", false, "too many redirects", FetchFailure::kRedirects},
      {"/stall", false, "", FetchFailure::kTimeLimit},
  };
  for (const auto& c : cases) {
    const auto [r, body] = Fetch(server.Url(c.path), allow, limits);
    EXPECT_EQ(r.ok, c.ok) << c.path << ": " << r.error;
    EXPECT_EQ(r.why, c.why) << c.path << ": " << r.error;
    if (c.ok) {
      EXPECT_EQ(body, c.body_or_error) << c.path;
    } else {
      // Holds even where a body did arrive, such as the text of the 404 reply.
      EXPECT_TRUE(body.empty()) << c.path;
      EXPECT_NE(r.error.find(c.body_or_error), std::string::npos) << c.path << ": " << r.error;
    }
  }
}

// A body many times the transfer's buffer reaches the file whole, and its digests are those of
// the bytes: what the object store's name and Content-MD5 are made of.
TEST(UrlFetch, LargeBodiesGoToTheFileWhole) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The value depends on the position and differs between neighbours: i = 0 gives 0, 1 gives 247,
  // and 2 gives 494, which is 238 in a byte.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  CannedServer server(std::map<std::string, std::string>{{"/big", Reply("200 OK", big)}});
  std::string error;
  auto file = store::BodyFile::Make(error);
  ASSERT_TRUE(file) << error;
  const auto r = store::FetchUrl(server.Url("/big"), store::FetchAllow({"127.0.0.1"}), *file);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(file->size(), big.size());
  // Compared inside EXPECT_TRUE so that a failure does not print both 3 MiB texts.
  EXPECT_TRUE(Contents(*file) == big);
  EXPECT_EQ(file->Sha256Hex(), common::HexText(big));
  EXPECT_EQ(file->Md5Base64(), store::OssContentMd5(big));
}

// The caller's deadline ends a fetch that its own limits would let run on; once it has ended
// the fetch, the deadline has passed (the repair counts such a file as out of time).
TEST(UrlFetch, TheCallersDeadlineEndsTheFetch) {
  CannedServer server(std::map<std::string, std::string>{
      {"/stall", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"}});
  const store::FetchAllow allow({"127.0.0.1"});
  store::FetchLimits limits;
  // Far longer than the deadline of 300 ms, so the deadline is the first limit to be reached.
  limits.stall = std::chrono::seconds(30);
  limits.deadline = Clock::now() + std::chrono::milliseconds(300);
  const auto [r, body] = Fetch(server.Url("/stall"), allow, limits);
  EXPECT_FALSE(r.ok);
  EXPECT_GE(Clock::now(), *limits.deadline) << r.error;
  EXPECT_LT(Clock::now(), *limits.deadline + limits.stall) << "the stall limit ended it";
  EXPECT_TRUE(body.empty());

  // A deadline already passed: nothing is sent.
  limits.deadline = Clock::now() - std::chrono::milliseconds(1);
  // The server may still be holding the first connection, which does not matter here because this
  // fetch ends before it connects.
  EXPECT_EQ(Fetch(server.Url("/stall"), allow, limits).result.error, "time limit reached");
}

}  // namespace
