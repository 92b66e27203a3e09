/*
 * Checks the rules applied to a record when it is edited: which fields are read, which marks are
 * kept, which types are stored and which collections count as records. Marks run through several
 * steps: they are parsed from text, laid under the stored ones, and written as an update below
 * modifyinfo. MergeMarks, SetMarks and ToStoredTypes change their first argument in place, so the
 * cases compare that argument after the call. Cache purges are checked for telling failure apart
 * from an id that matches nothing.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "records/edit_save.hpp"
#include "records/fields.hpp"
#include "records/record_colls.hpp"
#include "records/redis_repair.hpp"

namespace {

using common::Document;
using common::Kind;
using common::Value;

// value() throws when the text is no object, so a slip in a test literal fails the case instead of
// passing as an empty document.
Document Parse(const char* json) {
  return records::ParseObject(json).value();
}

TEST(FieldCatalogues, AreProjections) {
  EXPECT_EQ(records::FieldMap().size(), 4u);
  EXPECT_EQ(records::Field().size(), 20u);
  // A projection names each wanted field with 1; another value could turn inclusion into
  // exclusion.
  for (const auto& [name, one] : records::Field()) EXPECT_EQ(one, Value(1)) << name;
  EXPECT_TRUE(records::Field().contains("s_winner"));
  EXPECT_TRUE(records::FieldMap().contains("competehref"));
}

// No cache is configured here: a purge that has to reach it fails, one that must not (an id that
// is no record id would match other records' pages) purges nothing and is no failure.
TEST(CachePurges, TellAFailureFromNothingToPurge) {
  const struct {
    const char* id;
    // Only the full record id gets as far as the cache and fails there. A star would act as a
    // wildcard in a key pattern, so it has to be turned away before that.
    bool ok;
  } cases[] = {{"5f1a2b3c4d5e6f7a8b9c0d1e", false}, {"", true}, {"*", true}};
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    const store::DelResult pages = records::PurgeCachedPages(c.id);
    const store::DelResult scanned = records::delDetailRedis(c.id);
    // Each round starts a new capture, and only one may be active at a time, so this one must end
    // here.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(pages.ok(), c.ok) << c.id << " " << pages.error;
    EXPECT_EQ(scanned.ok(), c.ok) << c.id << " " << scanned.error;
    EXPECT_EQ(pages.deleted + scanned.deleted, 0) << c.id;
  }
}

TEST(RecordIds, AreTwentyFourHexDigits) {
  EXPECT_TRUE(records::IsRecordId("5f1a2b3c4d5e6f7a8b9c0d1e"));
  EXPECT_TRUE(records::IsRecordId("5F1A2B3C4D5E6F7A8B9C0D1E"));
  EXPECT_FALSE(records::IsRecordId(""));
  EXPECT_FALSE(records::IsRecordId("abc"));
  // The right length with one digit out of range; the next line has valid digits but 25 of them.
  EXPECT_FALSE(records::IsRecordId("5f1a2b3c4d5e6f7a8b9c0d1g"));
  EXPECT_FALSE(records::IsRecordId("5f1a2b3c4d5e6f7a8b9c0d1e0"));
}

TEST(FieldMarks, ParseOnlyObjects) {
  EXPECT_FALSE(records::ParseMarks("").has_value());
  EXPECT_FALSE(records::ParseMarks("[1]").has_value());
  EXPECT_FALSE(records::ParseMarks("{bad").has_value());
  // JSON null counts as no marks, whereas empty text is not JSON and is refused.
  EXPECT_TRUE(records::ParseMarks("null").value().empty());
  EXPECT_TRUE(records::ParseMarks("{}").value().empty());
  // Null marks are absent.
  EXPECT_EQ(records::ParseMarks(R"({"title":null,"buyer":1})").value(), Parse(R"({"buyer":1})"));
}

// On a clash the stored mark wins: buyer keeps its old text although "new" was sent. A stored null
// does not count as a mark, so the sent title replaces it.
TEST(FieldMarks, StoredMarksAreLaidOverNewOnes) {
  struct Case {
    const char* name;
    const char* sent;
    const char* stored;  // the record's modifyinfo as JSON
    const char* merged;
  };
  const Case cases[] = {
      {"union", R"({"title":true})", R"({"buyer":"Veltro维护"})",
       R"({"buyer":"Veltro维护","title":true})"},
      {"stored mark wins", R"({"buyer":"new"})", R"({"buyer":"Veltro维护"})",
       R"({"buyer":"Veltro维护"})"},
      {"stored null is absent", R"({"title":true})", R"({"title":null,"x":1})",
       R"({"title":true,"x":1})"},
      {"stored no document", R"({"title":true})", R"("text")", R"({"title":true})"},
      {"nothing stored", R"({"title":true})", "null", R"({"title":true})"},
  };
  for (const auto& c : cases) {
    Document marks = Parse(c.sent);
    // The stored side is passed as a plain value, because a record may hold text or null there;
    // both leave the sent marks as they are.
    records::MergeMarks(marks, common::ParseJson(c.stored).value());
    EXPECT_EQ(marks, Parse(c.merged)) << c.name;
  }
}

// Single paths leave marks written by someone else in the meantime alone, while writing modifyinfo
// whole replaces them. The whole form is therefore used only where paths cannot give the merged
// result: {"a":2} over {"b":null,"c":1} must end as {"a":2,"c":1}, and no single path removes b.
TEST(Marks, EachNewMarkIsWrittenOnItsOwnPath) {
  struct Case {
    const char* name;
    const char* sent;
    const char* record;
    const char* set;  // what the $set gets
  };
  const Case cases[] = {
      {"no stored marks", R"({"a":1,"b":true})", R"({"title":"t"})",
       R"({"modifyinfo.a":1,"modifyinfo.b":true})"},
      {"stored marks are not written again", R"({"a":2,"b":1})", R"({"modifyinfo":{"a":1}})",
       R"({"modifyinfo.b":1})"},
      {"a stored null mark is replaced", R"({"a":2})", R"({"modifyinfo":{"a":null}})",
       R"({"modifyinfo.a":2})"},
      // The merge drops a stored null mark: written whole, the record ends as the merge says.
      {"a stored null mark is dropped", R"({"a":2})", R"({"modifyinfo":{"b":null,"c":1}})",
       R"({"modifyinfo":{"a":2,"c":1}})"},
      {"all marks stored: nothing to write", R"({"a":2})", R"({"modifyinfo":{"a":1}})", "{}"},
      // No path below a stored value that is no document: the merged marks whole.
      {"stored null marks", R"({"a":1})", R"({"modifyinfo":null})", R"({"modifyinfo":{"a":1}})"},
      {"stored marks of text", R"({"a":1})", R"({"modifyinfo":"x"})", R"({"modifyinfo":{"a":1}})"},
  };
  for (const auto& c : cases) {
    // The update already holds another field, which must survive whichever form the marks take.
    Document set{{"title", Value("kept")}};
    records::SetMarks(set, Parse(c.sent), Parse(c.record));
    Document expected = Parse(c.set);
    expected.emplace("title", Value("kept"));
    EXPECT_EQ(set, expected) << c.name;
  }
}

TEST(Marks, NamesThatAreNoPathAreRefused) {
  // A dollar sign is a problem only in front, where the database reads an operator, so "a$"
  // passes.
  for (const char* name : {"title", "s_winner", "标题", "a$"}) {
    EXPECT_TRUE(records::IsMarkName(name)) << name;
  }
  // A mark name becomes the last part of a modifyinfo path, where a dot would split it into nested
  // fields.
  for (const std::string_view name : {std::string_view(""), std::string_view("a.b"),
                                      std::string_view("$set"), std::string_view(".")}) {
    EXPECT_FALSE(records::IsMarkName(name)) << name;
  }
  // The length is given explicitly, as a plain literal would end at the zero byte and test just
  // "a".
  EXPECT_FALSE(records::IsMarkName(std::string_view("a\0b", 3)));
}

TEST(StoredTypes, ConvertedInUpdateAndHistoryWithoutWinner) {
  Document update = Parse(R"({"budget":"12.5","bidamount":3,"publishtime":1700000000.0,
      "bidopentime":"1700000001","extracttype":"x","multipackage":2.7,"s_winner":"甲,乙",
      "title":"t","dataging":1})");
  // Converts the update in place and returns a copy for the history without s_winner, so the two
  // differ by that field alone.
  const Document history = records::ToStoredTypes(update);
  EXPECT_TRUE(update["budget"].is(Kind::Float64));
  EXPECT_DOUBLE_EQ(update["budget"].float_raw(), 12.5);
  EXPECT_TRUE(update["bidamount"].is(Kind::Float64));
  EXPECT_TRUE(update["publishtime"].is(Kind::Int64));
  EXPECT_EQ(update["publishtime"].int_raw(), 1700000000);
  EXPECT_EQ(update["bidopentime"].int_raw(), 1700000001);
  EXPECT_TRUE(update["extracttype"].is(Kind::Int));
  // Text that is no number becomes 0 instead of failing the save.
  EXPECT_EQ(update["extracttype"].int_raw(), 0);
  // The fraction is cut off, not rounded: 2.7 gives 2.
  EXPECT_EQ(update["multipackage"].int_raw(), 2);
  // Fields the save does not convert are written as sent.
  EXPECT_TRUE(update["dataging"].is(Kind::Float64));
  EXPECT_EQ(update["s_winner"], Value("甲,乙"));
  EXPECT_FALSE(history.contains("s_winner"));
  // Built from the converted update, so the history is held to the stored types and not to the
  // values as sent.
  Document expected = update;
  expected.erase("s_winner");
  EXPECT_EQ(history, expected);
}

TEST(Bodies, FilterEscapesTurnBackAndLineFeedsBreak) {
  EXPECT_EQ(records::RestoreBody("a&#60;b&#62;\nc"), "a<b></br>c");
  EXPECT_EQ(records::RestoreBody("&#60;p&#62;x&#60;/p&#62;"), "<p>x</p>");
  // Only the line feed is replaced; a carriage return before it stays in the text.
  EXPECT_EQ(records::RestoreBody("a\r\nb"), "a\r</br>b");
  // The ampersand escape is not decoded. Turning it back would produce a new "&#60;" that could
  // then be read as a bracket the text never contained.
  EXPECT_EQ(records::RestoreBody("&amp;#60;"), "&amp;#60;");
}

// The two built-in names are present whatever the settings say, and naming one of them again adds
// nothing. In the list, numbers, nulls, empty names, system collections and names with a zero byte
// are skipped one by one, so "ok.dotted" still gets in; a bare text in place of the list is
// ignored.
TEST(RecordCollections, AreTheConfiguredNamesAndTheTwoBuiltIn) {
  struct Case {
    const char* config;
    records::CollSet colls;
  };
  const Case cases[] = {
      {"{}", {"bidding", "bidding_back"}},
      {R"({"vtmgo": {"vtcollname1": "one", "vtcollname2": "two"}})",
       {"bidding", "bidding_back", "one", "two"}},
      // The section may be text with apostrophes, as the other settings.
      {R"({"vtmgo": "{'vtcollname1': 'one'}", "record_colls": ["more", "bidding"]})",
       {"bidding", "bidding_back", "more", "one"}},
      // Entries that name no usable collection are left out.
      {R"({"vtmgo": {"vtcollname1": "", "vtcollname2": "a$b"},
           "record_colls": ["", 7, null, "system.users", "x\u0000y", "ok.dotted"]})",
       {"bidding", "bidding_back", "ok.dotted"}},
      {R"({"record_colls": "more"})", {"bidding", "bidding_back"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(records::RecordCollections(common::ParseJson(c.config).value()), c.colls) << c.config;
  }
}

}  // namespace
