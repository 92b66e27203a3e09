/*
 * Covers the text codecs and the article ids built on them: Base64, query and path escaping, the
 * keyed scrambling, and the encoding that carries one or more ids per page kind. The article
 * functions take their keys from the global common::Scramblers, so those tests run on a fixture
 * that sets it first. Text that cannot be decoded gives one empty id, while an unknown page kind
 * gives no value at all.
 */
#include <gtest/gtest.h>

#include "common/article.hpp"
#include "common/codec.hpp"
#include "common/convert.hpp"

namespace {

// Keys of the lengths the public site uses; test values only.
class Articles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The keys are assigned by position, so their order has to follow the members of Scramblers.
    // The first is the SE used directly below.
    common::Scramblers = {
        common::SimpleEncrypt("k3yForTheContentA1b2"), common::SimpleEncrypt("Second2Key"),
        common::SimpleEncrypt("BdPrivateKey14"),       common::SimpleEncrypt("BdPrivateKy13"),
        common::SimpleEncrypt("MailPrivateK14"),       common::SimpleEncrypt("MailPrivateK2x"),
    };
  }
  const std::string id_ = "5f1a2b3c4d5e6f7a8b9c0d1e";
};

}  // namespace

TEST(Base64, DecodesCompleteGroupsBeforeTheFirstInvalidCharacter) {
  EXPECT_EQ(common::Base64Decode(common::Base64Encode("hello!")), "hello!");
  // The first eight characters decode to the six bytes of "hello!". The "*" ends the decoding, so
  // the valid group "QQ==" after it adds nothing.
  EXPECT_EQ(common::Base64Decode("aGVsbG8h*QQ=="),
            "hel"
            "lo!");
  EXPECT_EQ(common::Base64Decode("aGVsbG8hQ"), "hello!");  // a trailing partial group is dropped
  EXPECT_EQ(common::Base64Decode("aGk="), "hi");
  EXPECT_EQ(common::Base64Decode("aA=="), "h");
  EXPECT_EQ(common::Base64Decode("aA=x"), "");  // broken fill: nothing of that group
  EXPECT_EQ(common::Base64Encode(""), "");
}

TEST(QueryEscaping, PlusSlashAndEqualsAreEscaped) {
  EXPECT_EQ(common::QueryEscape("a+b/c= d~_.-"), "a%2Bb%2Fc%3D+d~_.-");
  EXPECT_EQ(common::QueryUnescape("a%2Bb%2fc%3D+d"), "a+b/c= d");
  // A broken escape makes the whole result absent, so callers have to test it before use.
  EXPECT_FALSE(common::QueryUnescape("bad%zz").has_value());
  EXPECT_FALSE(common::QueryUnescape("end%2").has_value());
  // Path forms keep the separators they are given and write a blank as "%20".
  EXPECT_EQ(common::PercentEncode("a b/c,*+"), "a%20b%2Fc%2C%2A%2B");
  EXPECT_EQ(common::PercentEncode("a b/c,*", "/"), "a%20b/c%2C%2A");
}

TEST_F(Articles, SimpleEncryptRoundTrips) {
  const auto& se = common::Scramblers.SE;
  for (const std::string& plain :
       std::vector<std::string>{"", "secret", "招标公告", std::string("a\0b", 3)}) {
    // Both forms have to survive an embedded NUL, which is why the last sample is built with its
    // length.
    EXPECT_EQ(se.DecodeString(se.EncodeString(plain)), plain);
    EXPECT_EQ(se.DecodeStringByCheck(se.EncodeStringByCheck(plain)), plain);
  }
  EXPECT_EQ(se.EncodeString(""), "");
  EXPECT_EQ(se.DecodeStringByCheck("QQ=="), "");  // one byte: no room for the check
}

TEST_F(Articles, EveryPageKindRoundTrips) {
  for (const char* kind : {"content", "bdprivate", "mailprivate"}) {
    const std::string a = common::CommonEncodeArticle(kind, {id_});
    const std::string b = common::CommonEncodeArticle(kind, {id_});
    // The first character marks the kind and the next two are random, so two encodings of the same
    // id agree from the fourth character on.
    EXPECT_EQ(a.substr(3), b.substr(3)) << "only the two random letters differ";
    EXPECT_EQ(common::CommonDecodeArticle(kind, a), std::vector<std::string>{id_}) << kind;
  }
  EXPECT_EQ(common::CommonEncodeArticle("content", {id_})[0], 'A');
  EXPECT_EQ(common::CommonEncodeArticle("mailprivate", {id_})[0], 'C');
  EXPECT_EQ(common::CommonEncodeArticle("other", {id_}), "");
  EXPECT_FALSE(common::CommonDecodeArticle("other", "Axx").has_value());
}

TEST_F(Articles, SeveralIdsAndTheFirstThreeCharactersAreFree) {
  const std::string a = common::CommonEncodeArticle("content", {"a", "b"});
  EXPECT_EQ(common::CommonDecodeArticle("content", a), (std::vector<std::string>{"a", "b"}));
  const std::string e = common::CommonEncodeArticle("content", {id_});
  // The first three characters are not checked when decoding; the kind comes from the argument,
  // not from the text.
  EXPECT_EQ(common::CommonDecodeArticle("content", "Zzz" + e.substr(3)),
            std::vector<std::string>{id_});
}

TEST_F(Articles, TamperingAndWrongKindGiveOneEmptyId) {
  const std::vector<std::string> empty{""};
  const std::string e = common::CommonEncodeArticle("content", {id_});
  int unchanged = 0;
  for (std::size_t i = 3; i < e.size(); ++i) {
    std::string t = e;
    // Each position gets a different letter: 'Q', or 'R' where a 'Q' already stood.
    t[i] = t[i] == 'Q' ? 'R' : 'Q';
    const auto got = common::CommonDecodeArticle("content", t);
    if (got != empty) ++unchanged;  // rare: both check sums may still match
  }
  EXPECT_LE(unchanged, 2);
  EXPECT_EQ(common::CommonDecodeArticle("bdprivate", e), empty);
  for (const char* s : {"", "A", "Ab"}) EXPECT_EQ(common::CommonDecodeArticle("content", s), empty);
}

TEST_F(Articles, UnescapedPlusFormDecodes) {
  // Find an id whose encoding carries a "+", then pass it the way a browser might.
  for (int i = 0; i < 400; ++i) {
    // The first 24 hex digits of a digest have the same length as id_, and each i gives another
    // sample.
    const std::string hex = common::HexText(std::to_string(i)).substr(0, 24);
    const std::string e = common::CommonEncodeArticle("content", {hex});
    if (e.find("%2B") == std::string::npos) continue;
    // One unescape turns "%2B" into a bare "+", which a second query unescape would read as a
    // blank. The decoder has to accept this form as well as the escaped one.
    const std::string raw = *common::QueryUnescape(e);
    EXPECT_EQ(common::CommonDecodeArticle("content", raw), std::vector<std::string>{hex});
    EXPECT_EQ(common::CommonDecodeArticle("content", e), std::vector<std::string>{hex});
    return;
  }
  GTEST_SKIP() << "no encoding with a plus sign among the samples";
}
