// Who a request comes from (the X-Forwarded-For pick behind trusted proxies), the per-address
// count, and the rate-limited log of refusals.
#include <gtest/gtest.h>

#include "web/client_address.hpp"
#include "web/refusal_log.hpp"

namespace {

TEST(ClientAddress, OneCanonicalTextPerAddress) {
  const struct {
    const char* text;
    const char* canonical;  // nullptr: not an address
  } cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {" 203.0.113.9 ", "203.0.113.9"},
      {"203.0.113.9:4431", "203.0.113.9"},
      {"::ffff:203.0.113.9", "203.0.113.9"},
      {"2001:DB8::1", "2001:db8::1"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"unknown", nullptr},
      {"evil.example", nullptr},
      {"", nullptr},
      {"1.2.3.4.5", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = web::CanonicalAddress(c.text);
    if (c.canonical) {
      EXPECT_EQ(got, std::optional<std::string>(c.canonical)) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(ClientAddress, ForwardedClientIsTheLastEntryNotATrustedProxy) {
  std::vector<std::string> bad;
  const web::TrustedProxies trusted({"10.0.0.1", "10.0.0.2", "nonsense"}, &bad);
  EXPECT_EQ(bad, std::vector<std::string>{"nonsense"});
  const struct {
    std::vector<std::string_view> lines;
    const char* client;  // nullptr: none
  } cases[] = {
      {{"203.0.113.9"}, "203.0.113.9"},
      // What the client wrote itself comes first and proves nothing.
      {{"198.51.100.1, 203.0.113.9"}, "203.0.113.9"},
      // Our own balancers in the chain are passed over.
      {{"203.0.113.9, 10.0.0.2"}, "203.0.113.9"},
      {{"198.51.100.1", "203.0.113.9,10.0.0.1"}, "203.0.113.9"},
      {{"203.0.113.9", "10.0.0.2, 10.0.0.1"}, "203.0.113.9"},
      {{"::ffff:203.0.113.9"}, "203.0.113.9"},
      // Nothing but proxies, nothing at all, or garbage where the client should be.
      {{"10.0.0.1, 10.0.0.2"}, nullptr},
      {{}, nullptr},
      {{" , "}, nullptr},
      {{"203.0.113.9, garbage"}, nullptr},
  };
  for (const auto& c : cases) {
    const auto got = web::ForwardedClient(c.lines, trusted);
    if (c.client) {
      EXPECT_EQ(got, std::optional<std::string>(c.client)) << ::testing::PrintToString(c.lines);
    } else {
      EXPECT_FALSE(got) << ::testing::PrintToString(c.lines);
    }
  }
}

TEST(ClientAddress, EachAddressHoldsAtMostTheLimitAndSlotsGiveBack) {
  web::AddressCounter counter(2);
  auto a1 = counter.Take("a");
  auto a2 = counter.Take("a");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(counter.Take("a"));
  EXPECT_TRUE(counter.Take("b"));  // taken and given back at once
  EXPECT_EQ(counter.Held("b"), 0u);

  // A moved slot gives back once.
  web::AddressCounter::Slot moved = std::move(*a1);
  a1.reset();
  EXPECT_EQ(counter.Held("a"), 2u);
  moved.Release();
  moved.Release();
  EXPECT_EQ(counter.Held("a"), 1u);
  EXPECT_TRUE(counter.Take("a"));
  a2.reset();
  EXPECT_EQ(counter.Held("a"), 0u);
}

TEST(RefusalLog, OneLinePerLimitPerIntervalCountingTheRest) {
  auto now = std::chrono::steady_clock::now();
  web::RefusalLog log(std::chrono::seconds(10), [&] { return now; });
  EXPECT_EQ(log.Note("http_max_conns", "a connection from 1.2.3.4"),
            "http: refused by http_max_conns: a connection from 1.2.3.4");
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(log.Note("http_max_conns", "x"));
  // Another limit has a line of its own.
  EXPECT_TRUE(log.Note("http_header_limit", "a request head from 1.2.3.4"));
  now += std::chrono::seconds(9);
  EXPECT_FALSE(log.Note("http_max_conns", "x"));
  now += std::chrono::seconds(1);
  EXPECT_EQ(log.Note("http_max_conns", "a connection from 5.6.7.8"),
            "http: refused by http_max_conns: a connection from 5.6.7.8 "
            "(6 more since the last line)");
  now += std::chrono::seconds(10);
  EXPECT_EQ(log.Note("http_max_conns", "y"), "http: refused by http_max_conns: y");
}

}  // namespace
