/*
 * Checks how stored files are described and numbered inside a record, which collection holds a
 * record's attachments, and the notice sent after a change. Attachments are a document keyed by
 * numbers written as text, so its iteration order is not its numeric order. Appending and
 * computing only the new keys must agree, which the first case verifies by joining the new keys
 * with the old entries.
 */
#include "records/attachments.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/convert.hpp"
#include "notify/udp_task.hpp"

namespace {

using common::Document;
using common::List;
using common::Value;

List Entries(std::initializer_list<const char*> names) {
  List entries;
  for (const char* name : names) entries.emplace_back(Document{{"filename", Value(name)}});
  return entries;
}

// Flattens a document to "key=filename " pairs in its own iteration order, which is by text; that
// is why the expected strings show 10 before 9.
std::string Keys(const Document& doc) {
  std::string keys;
  for (const auto& [key, value] : doc)
    keys += key + "=" + std::string(value["filename"].str()) + " ";
  return keys;
}

// Numbering goes on from the largest key and does not fill gaps: after 1, 2 and 7 come 8 and 9.
TEST(Attachments, NewKeysFollowTheLargestNumericKey) {
  struct Case {
    Document before;
    const char* want;
  };
  const Value old(Document{{"filename", Value("old")}});
  const Case cases[] = {
      {{}, "1=a 2=b "},
      {{{"1", old}, {"2", old}, {"7", old}}, "1=old 2=old 7=old 8=a 9=b "},
      // Text order would put "10" before "9": the numbers decide.
      {{{"9", old}, {"10", old}}, "10=old 11=a 12=b 9=old "},
      // Keys that are no number count as 0; numbering never starts below 1.
      {{{"x", old}}, "1=a 2=b x=old "},
      {{{"-4", old}}, "-4=old 1=a 2=b "},
  };
  for (const auto& c : cases) {
    Document attachments = c.before;
    // The new keys alone, as a repair writes them one path each.
    Document added = records::NewAttachmentKeys(attachments, Entries({"a", "b"}));
    // The new keys were computed from the same starting state just above. Appending first would
    // shift them by two.
    records::AppendAttachments(attachments, Entries({"a", "b"}));
    EXPECT_EQ(Keys(attachments), c.want);
    // Puts the old entries beside the new keys; the result must equal the appended document, so
    // both ways number alike.
    for (const auto& [key, entry] : c.before) added.emplace(key, entry);
    EXPECT_EQ(added, attachments);
  }
  EXPECT_EQ(Keys(records::NumberAttachments(Entries({"a", "b", "c"}))), "1=a 2=b 3=c ");
  EXPECT_TRUE(records::NumberAttachments({}).empty());
}

TEST(Attachments, EntryOfAStoredFile) {
  const std::string hash = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  struct Case {
    const char* name;
    const char* ftype;
    std::string fid;
  };
  const Case cases[] = {
      {"archive.tar.gz", "gz", hash + ".gz"},
      {"README", "", hash},
      {"dir.v2/notes", "", hash},  // the dot of a folder is no extension
      {"报告.PDF", "PDF", hash + ".PDF"},
      {"", "", hash},
  };
  for (const auto& c : cases) {
    const Document entry = records::AttachmentEntry("", c.name, hash, 5);
    // The type is the part after the last dot of the file name, in its original case:
    // archive.tar.gz gives gz.
    EXPECT_EQ(entry.at("ftype"), Value(c.ftype)) << c.name;
    // The stored name is the content hash plus the extension, without a trailing dot when there is
    // none.
    EXPECT_EQ(entry.at("fid"), Value(c.fid)) << c.name;
    EXPECT_EQ(entry.at("filename"), Value(c.name));
    EXPECT_EQ(entry.at("url"), Value("oss"));
    EXPECT_EQ(entry.at("org_url"), Value(""));
    // The size is stored in its converted form, not as the byte count passed in.
    EXPECT_EQ(entry.at("size"), Value(common::ConvertFileSize(5)));
  }
  EXPECT_EQ(records::AttachmentEntry("https://x.example/a.doc", "a.doc", hash, 0)["org_url"],
            Value("https://x.example/a.doc"));
}

TEST(Attachments, CollectionByIdBoundary) {
  // This id is the last one of bidding_back. The next line is one below it, and the one ending in
  // 20 is one above and already belongs to bidding.
  EXPECT_EQ(records::AttachmentCollection("5a862e7040d2d9bbe88e3b1f"), "bidding_back");
  EXPECT_EQ(records::AttachmentCollection("5a862e7040d2d9bbe88e3b1e"), "bidding_back");
  EXPECT_EQ(records::AttachmentCollection("5a862e7040d2d9bbe88e3b20"), "bidding");
  EXPECT_EQ(records::AttachmentCollection("6000000000000000000000aa"), "bidding");
}

TEST(ProjectNotice, CarriesTheMarksAsTextAndFitsOneDatagram) {
  // The marks travel as JSON text inside a JSON string, so their quotes are escaped and a receiver
  // has to parse twice.
  const std::string notice = notify::UpdateProNotice("p1", Value(R"({"buyer":"x"})"));
  EXPECT_EQ(notice, R"({"pid":"p1","stype":"updatePro","updateField":"{\"buyer\":\"x\"}"})");
  EXPECT_TRUE(notify::FitsDatagram(notice));
  // 1019 bytes is the longest notice that still fits; 1020 is the first that does not.
  EXPECT_TRUE(notify::FitsDatagram(std::string(1019, 'x')));
  EXPECT_FALSE(notify::FitsDatagram(std::string(1020, 'x')));
}

}  // namespace
