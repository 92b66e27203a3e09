#include "store/url_fetch.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "common/json.hpp"

namespace {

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
  struct Case {
    const char* url;
    const char* error_part;
  };
  const Case cases[] = {
      {"file:///etc/passwd", "scheme refused"},
      {"ftp://8.8.8.8/x", "scheme refused"},
      {"gopher://127.0.0.1/", "scheme refused"},
      {"http://127.0.0.1:9/x", "loopback"},
      {"http://localhost:9/x", "loopback"},
      {"http://[::1]:9/x", "loopback"},
      {"http://10.1.2.3:9/x", "private"},
      {"http://169.254.169.254/latest/meta-data/", "link-local"},
      {"http://[::ffff:127.0.0.1]:9/", "IPv4-mapped"},
      {"http://0.0.0.0:9/", "unspecified"},
      {"not a url", "not a URL"},
  };
  for (const auto& c : cases) {
    const auto r = store::FetchUrl(c.url, none);
    EXPECT_FALSE(r.ok) << c.url;
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << c.url << ": " << r.error;
    EXPECT_TRUE(r.body.empty());
  }

  // On the allow list the address is connected to (nothing listens there).
  const store::FetchAllow loopback({"127.0.0.1"});
  const auto r = store::FetchUrl("http://127.0.0.1:9/x", loopback);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.find("refused:"), std::string::npos) << r.error;
  // ... but not a neighbour of it.
  EXPECT_NE(store::FetchUrl("http://127.0.0.2:9/x", loopback).error.find("loopback"),
            std::string::npos);
}

}  // namespace
