/*
 * Pins down the account rules: how passwords are hashed and checked, how many checks may run at
 * once, when two hosts count as the same, how menu links shrink to paths, and which page each
 * route belongs to. The password tests share two process-wide objects, the scrambler that the
 * fixture sets before each test and the gate that HashPassword, CheckPassword and SpendCheckTime
 * take their turns from. A test that holds turns of that gate therefore has to give them back
 * before it checks a password again. The remaining tests are mostly tables of inputs with the
 * expected answer.
 */
#include <argon2.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/access.hpp"
#include "accounts/collections.hpp"
#include "accounts/front.hpp"
#include "accounts/password.hpp"
#include "accounts/same_origin.hpp"
#include "common/article.hpp"
#include "consoles/app_monitor.hpp"
#include "consoles/oprd_data.hpp"
#include "consoles/vt_data.hpp"
#include "crawler/lua.hpp"
#include "records/bulk_tools.hpp"
#include "records/repair_rule.hpp"
#include "web/app.hpp"

namespace {

using accounts::PasswordCheck;

class Passwords : public ::testing::Test {
 protected:
  // The scrambler is a global, so it is set before each test. A legacy record matches only if it
  // was scrambled with the same key that CheckPassword uses.
  void SetUp() override { common::Scramblers.SE = common::SimpleEncrypt("k3yForTheContentA1b2"); }
};

TEST_F(Passwords, HashesAreSaltedArgon2idAndVerify) {
  // The same password is hashed twice. The results differ because each hash has its own salt, and
  // both verify because the salt is stored in the encoded text.
  const std::string a = accounts::HashPassword("Pw-secret<1>");
  const std::string b = accounts::HashPassword("Pw-secret<1>");
  // The prefix fixes the cost: 19456 KiB (19 * 1024), two passes and one lane. A change of the
  // cost in HashPassword has to be made here too.
  ASSERT_TRUE(a.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(accounts::IsPasswordHash(a));
  EXPECT_EQ(accounts::CheckPassword("Pw-secret<1>", a), PasswordCheck::Match);
  EXPECT_EQ(accounts::CheckPassword("Pw-secret<1>", b), PasswordCheck::Match);
  EXPECT_EQ(accounts::CheckPassword("pw-secret<1>", a), PasswordCheck::Mismatch);
  EXPECT_EQ(accounts::CheckPassword("Pw-secret<1", a), PasswordCheck::Mismatch);
  std::string tampered = a;
  // The last character is swapped for a different one whatever it was: an 'A' becomes 'B',
  // anything else becomes 'A'. Writing a fixed letter would sometimes leave the hash as it was.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(accounts::CheckPassword("Pw-secret<1>", tampered), PasswordCheck::Mismatch);
  EXPECT_EQ(accounts::CheckPassword("Pw-secret<1>", "$argon2id$garbage"), PasswordCheck::Mismatch);
}

// Hashes stored before the hash memory was mapped by hand (libargon2's own encoder) still
// verify, and new ones verify with libargon2's own reader.
TEST_F(Passwords, EncodedFormIsLibargon2s) {
  const std::string salt = "0123456789abcdef";
  std::vector<char> encoded(128);
  // The 9 is the byte length of "Pw-old<1>" and the 32 the digest length. The encoded text needs
  // 98 bytes with its final NUL (31 of prefix, 22 of salt, a separator, 43 of digest), so 128 are
  // enough.
  ASSERT_EQ(argon2id_hash_encoded(2, 19 * 1024, 1, "Pw-old<1>", 9, salt.data(), salt.size(), 32,
                                  encoded.data(), encoded.size()),
            ARGON2_OK);
  const std::string stored(encoded.data());
  EXPECT_EQ(accounts::CheckPassword("Pw-old<1>", stored), PasswordCheck::Match);
  EXPECT_EQ(accounts::CheckPassword("Pw-old<2>", stored), PasswordCheck::Mismatch);
  const std::string fresh = accounts::HashPassword("Pw-new<1>");
  EXPECT_EQ(argon2id_verify(fresh.c_str(), "Pw-new<1>", 9), ARGON2_OK);
  // Parameters a planted record could use to take the machine are refused unchecked.
  std::vector<char> greedy(128);
  ASSERT_EQ(argon2id_hash_encoded(1, 8, 1, "x", 1, salt.data(), salt.size(), 32, greedy.data(),
                                  greedy.size()),
            ARGON2_OK);
  std::string huge(greedy.data());
  // Only the memory figure of a well-formed record changes, from 8 KiB to 4194304 KiB, which is 4
  // GiB. The rest still parses, so the refusal has to come from the parameter itself.
  huge.replace(huge.find("m=8,"), 4, "m=4194304,");
  EXPECT_EQ(accounts::CheckPassword("x", huge), PasswordCheck::Mismatch);
}

TEST(CheckGate, BoundsHoldersAndWaiters) {
  using namespace std::chrono_literals;
  // Two holders, one waiter, and a wait of at most 50 ms. The third Enter below may queue, but as
  // both turns stay held it comes back empty.
  accounts::CheckGate gate(2, 1, 50ms);
  std::optional<accounts::CheckGate::Turn> a = gate.Enter(), b = gate.Enter();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(gate.running(), 2u);
  EXPECT_FALSE(gate.Enter());  // waited its 50 ms, nobody left

  // A waiter gets the turn a holder gives back; a second waiter finds the queue full.
  accounts::CheckGate patient(1, 1, 30s);
  std::optional<accounts::CheckGate::Turn> held = patient.Enter();
  std::atomic<bool> got{false};
  // The turn is a temporary here and ends with the statement, so the thread keeps only the answer.
  // That is why running() is back to 0 after the join. The loop below waits until the thread is
  // queued; without it the main thread could take the one waiting place itself.
  std::thread waiter([&] { got = patient.Enter().has_value(); });
  while (patient.waiting() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(patient.Enter());  // turned away at once, not after 30 s
  held.reset();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(patient.running(), 0u);
  // One of the two turns comes back, so the next Enter succeeds although b is still held.
  a.reset();
  EXPECT_TRUE(gate.Enter());
}

TEST_F(Passwords, ChecksAreBusyWhileEveryTurnIsTaken) {
  // The hash has to be made before the gate is drained, because HashPassword needs a turn itself
  // and returns an empty string without one.
  const std::string stored = accounts::HashPassword("Pw-busy<1>");
  ASSERT_FALSE(stored.empty());
  // The vector owns the turns, so they stay taken until it is cleared. The loop ends at the first
  // Enter that yields none, and so works for a gate of any size.
  std::vector<accounts::CheckGate::Turn> all;
  while (auto turn = accounts::PasswordGate().Enter()) all.push_back(std::move(*turn));
  EXPECT_EQ(accounts::CheckPassword("Pw-busy<1>", stored), PasswordCheck::Busy);
  // An empty result is how HashPassword reports that it got no turn. Callers must not store it as
  // a hash.
  EXPECT_EQ(accounts::HashPassword("Pw-busy<1>"), "");
  EXPECT_FALSE(accounts::SpendCheckTime("Pw-busy<1>"));
  all.clear();
  EXPECT_EQ(accounts::CheckPassword("Pw-busy<1>", stored), PasswordCheck::Match);
  EXPECT_TRUE(accounts::SpendCheckTime("Pw-busy<1>"));
}

TEST_F(Passwords, ScrambledFormMatchesAsLegacy) {
  const std::string stored = common::Scramblers.SE.EncodeString("Old-Pass9");
  EXPECT_FALSE(accounts::IsPasswordHash(stored));
  // A scrambled record has its own result, so a caller can tell it from an Argon2id hash, which
  // gives Match.
  EXPECT_EQ(accounts::CheckPassword("Old-Pass9", stored), PasswordCheck::MatchLegacy);
  EXPECT_EQ(accounts::CheckPassword("old-Pass9", stored), PasswordCheck::Mismatch);
  // Stored text is compared, never decoded: the plain password itself is no match.
  EXPECT_EQ(accounts::CheckPassword("Old-Pass9", "Old-Pass9"), PasswordCheck::Mismatch);
}

TEST_F(Passwords, EmptyNeverMatches) {
  // The scramble of the empty text is the empty text: such a record must not log in.
  EXPECT_EQ(common::Scramblers.SE.EncodeString(""), "");
  EXPECT_EQ(accounts::CheckPassword("", ""), PasswordCheck::Mismatch);
  // This holds whether HashPassword returns a hash for the empty password or an empty string.
  EXPECT_EQ(accounts::CheckPassword("", accounts::HashPassword("")), PasswordCheck::Mismatch);
  EXPECT_EQ(accounts::CheckPassword("x", ""), PasswordCheck::Mismatch);
}

// The limit is eight characters of UTF-8 text. "pässwö" shows the difference: it has 8 bytes but 6
// characters, so a byte count would wrongly accept it.
TEST(PasswordLength, CountsCharactersNotBytes) {
  const struct {
    std::string_view password;
    bool long_enough;
  } cases[] = {
      {"", false},
      {"1234567", false},
      {"12345678", true},
      {"七个字的密码呀", false},  // 21 bytes
      {"八个字的新密码呀", true},
      {"pässwörd", true},  // 10 bytes, 8 characters
      {"pässwö", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accounts::LongEnough(c.password), c.long_enough) << c.password;
  }
}

TEST(SameHost, ComparesHostAndPortWithSchemeDefaults) {
  struct Case {
    const char* url;
    const char* host;
    bool same;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"http://127.0.0.1:8080/front/user?x=1", "127.0.0.1:8080", true},
      {"HTTP://Example.COM", "example.com", true},
      {"http://example.com", "example.com:80", true},
      {"https://example.com", "example.com", true},
      {"https://example.com:443/a", "example.com", true},
      {"http://user:pw@example.com/", "example.com", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
      {"http://evil.example", "127.0.0.1:8080", false},
      {"http://example.com.evil.example", "example.com", false},
      {"https://example.com", "example.com:80", false},
      {"http://example.com", "example.com:443", false},
      {"null", "example.com", false},
      {"ftp://example.com", "example.com", false},
      {"//example.com", "example.com", false},
      {"http://example.com", "", false},
      {"http://", "example.com", false},
      {"http://example.com:8o", "example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accounts::SameHost(c.url, c.host), c.same) << c.url << " vs " << c.host;
  }
}

TEST(LinkPath, KeepsOnlyThePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/front/user", "/front/user"},
      {"/front/user/", "/front/user"},
      {"/service/vt/repair?x=1#top", "/service/vt/repair"},
      {"http://127.0.0.1:8080/lua/datafind", "/lua/datafind"},
      {"https://example.com", ""},
      {"#", ""},
      {"", ""},
      {"javascript:void(0)", ""},
      {"/", "/"},
  };
  for (const auto& [href, path] : cases) EXPECT_EQ(accounts::LinkPath(href), path) << href;
}

TEST(MenuPages, CollectsFirstLevelAndEntryLinks) {
  using common::Document;
  using common::Value;
  // The first entry links to "#" and adds nothing itself, but its two children do. The last has a
  // number as its link and is passed over. Paths come out in menu order, already shortened by the
  // LinkPath rule, so "/lua/x/" is listed as "/lua/x".
  const common::List menu = {
      Value(
          Document{{"s_href", "#"},
                   {"secondmenu", Value(Document{{"1", Value(Document{{"s_href", "/front/user"}})},
                                                 {"2", Value(Document{{"s_href", "/lua/x/"}})}})}}),
      Value(Document{{"s_href", "/service/vt/find"}}),
      Value(Document{{"s_href", Value(3)}}),
  };
  EXPECT_EQ(accounts::MenuPages(menu), (common::List{"/front/user", "/lua/x", "/service/vt/find"}));
}

// RoleMark puts the code into a dotted field path, as in "role.1". A code with a dot would reach a
// level deeper, so dots are refused along with "$", NUL and the empty code.
TEST(LevelCode, RefusesFieldPathSyntax) {
  for (const char* ok : {"0", "1", "客服", "a-b"}) EXPECT_TRUE(accounts::IsLevelCode(ok)) << ok;
  for (const char* bad : {"", "1.x", "$where", "a$"})
    EXPECT_FALSE(accounts::IsLevelCode(bad)) << bad;
  // The length is given because a view made from the bare literal would stop at the NUL and test
  // only "a".
  EXPECT_FALSE(accounts::IsLevelCode(std::string_view("a\0b", 3)));
  EXPECT_EQ(accounts::RoleMark("1"), "role.1");
}

TEST(RoutePages, EveryRouteButTheOpenOnesBelongsToAPageOfTheTable) {
  web::App app;
  accounts::RegisterFront(app);
  records::RegisterRepairRule(app);
  consoles::RegisterOprdData(app);
  consoles::RegisterVtData(app);
  consoles::RegisterApp(app);
  crawler::RegisterLua(app);
  // The only routes that may have an empty page. The check below works in both directions: a route
  // outside this set without a page fails, and so does one inside it with a page.
  const std::set<std::string> open = {"/", "/front/index", "/front/logout", "/front/personalMenu",
                                      "/front/updatepwd"};
  // Counted before the repair and bulk tools register, so those two calls must stay below this
  // line. A route added to one of the six groups above changes the number.
  ASSERT_EQ(app.Routes().size(), 74u);
  // Routes of ours beside the table belong to a page of it too.
  records::RegisterRepairTools(app);
  records::RegisterBulkTools(app);
  std::set<std::string> paths, pages;
  // The paths are gathered in a pass of their own, since a route may name a page that was
  // registered after it.
  for (const web::Route* route : app.Routes()) paths.insert(route->path);
  for (const web::Route* route : app.Routes()) {
    EXPECT_EQ(route->page.empty(), open.contains(route->path)) << route->path;
    if (route->page.empty()) continue;
    // A page is itself a route, the one its menu entry links to.
    EXPECT_TRUE(paths.contains(route->page)) << route->path << " -> " << route->page;
    pages.insert(route->page);
  }
  EXPECT_EQ(pages.size(), 17u);
}

}  // namespace
