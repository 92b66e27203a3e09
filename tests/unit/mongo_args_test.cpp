/*
 * Checks how loosely typed values become the documents used as database arguments. The conversion
 * takes a document, a text or nothing, plus a flag telling whether it is a query; it gives back an
 * argument holding the document, or an empty result after logging a line with "mgo: ". The later
 * tests cover id conversion in both directions and the time stamp added to updates of one
 * collection.
 */
#include <ctime>
#include <memory>

#include <gtest/gtest.h>

#include "common/value.hpp"
#include "store/mongo_args.hpp"

using common::Document;
using common::Kind;
using common::ObjectId;
using common::Value;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

const char* const kHex = "5f1e2d3c4b5a69788796a5b4";

// Dereferences the parse result unchecked, so it may only be given valid hex of 24 digits.
ObjectId Oid(const char* hex) {
  return *ObjectId::FromHex(hex);
}

}  // namespace

TEST(MongoArgs, DocumentsAreTheCallersOwn) {
  Value doc(Document{{"a", Value(1)}});
  auto arg = store::ObjToMQ(doc, true);
  // A document in a mutable Value is not copied: the _id written through the argument below
  // appears in the caller's own document.
  ASSERT_TRUE(arg);
  EXPECT_TRUE(arg->shared());
  arg->doc()["_id"] = Value("x");
  EXPECT_EQ(doc["_id"], Value("x"));

  // Here the Value is const but holds a shared pointer, and writes still reach the document it
  // points to.
  auto shared = std::make_shared<Document>();
  const Value ref(shared);
  auto through_ref = store::ObjToMQ(ref, true);
  ASSERT_TRUE(through_ref);
  through_ref->doc()["b"] = Value(2);
  EXPECT_EQ(shared->at("b"), Value(2));

  // A const Value holding the document itself cannot be written through, so the argument gets a
  // copy and the original keeps its 1.
  const Value frozen(Document{{"a", Value(1)}});
  auto copy = store::ObjToMQ(frozen, true);
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->shared());
  copy->doc()["a"] = Value(9);
  EXPECT_EQ(frozen["a"], Value(1));
}

TEST(MongoArgs, NothingIsTheEmptyDocument) {
  // Only a null Value is read as an empty document; the text null and a null document pointer are
  // refused in a later test.
  auto arg = store::ObjToMQ(Value(), true);
  ASSERT_TRUE(arg);
  EXPECT_TRUE(arg->doc().empty());
}

TEST(MongoArgs, TextWithApostrophesIsJson) {
  // The apostrophes are replaced by quotes before parsing. Numbers arrive as doubles, hence 1.0 in
  // the expected document.
  auto arg = store::ObjToMQ(Value("{'name':'x','n':{'$gt':1}}"), false);
  ASSERT_TRUE(arg);
  EXPECT_EQ(Value(arg->doc()),
            Value(Document{{"name", Value("x")}, {"n", Value(Document{{"$gt", Value(1.0)}})}}));
}

// Each of these could widen a delete or an update to a whole collection if read as {}.
TEST(MongoArgs, RefusesWhatIsNoDocument) {
  const Value refused[] = {
      Value(""),
      Value("{'a':"),
      Value("[1]"),
      Value("3"),
      Value("null"),
      Value("'text'"),
      Value("{\"a\":\"it's\"}"),  // the apostrophe inside the value is replaced too
      Value(5),
      Value(true),
      Value::Int64(1),
      Value(common::List{}),
      Value(ObjectId{}),
      Value(common::DocPtr()),
  };
  for (const Value& v : refused) {
    CaptureStderr();
    EXPECT_FALSE(store::ObjToMQ(v, true)) << common::KindName(v.kind()) << " " << v.str();
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("mgo: "), std::string::npos) << log;
  }
}

TEST(MongoArgs, QueryTextIdsBecomeObjectIds) {
  const ObjectId zero;
  struct Case {
    std::string text;
    bool is_query;
    Value id;
  };
  const std::string hex = kHex;
  // In a query, text under _id turns into an ObjectId, also when it sits under operators such as
  // $gt. Text that is not a valid id becomes the zero id and does not fail the call, and a number
  // stays a number.
  const Case cases[] = {
      {"{'_id':'" + hex + "'}", true, Value(Oid(kHex))},
      {"{'_id':'abc'}", true, Value(zero)},
      {"{'_id':''}", true, Value(zero)},
      {"{'_id':'" + hex + "'}", false, Value(hex)},  // field lists keep their text
      {"{'_id':5}", true, Value(5.0)},
      {"{'_id':{'$gt':'" + hex + "','$lt':'zz'}}", true,
       Value(Document{{"$gt", Value(Oid(kHex))}, {"$lt", Value(zero)}})},
      {"{'_id':{'$gt':'" + hex + "'}}", false, Value(Document{{"$gt", Value(hex)}})},
  };
  for (const auto& c : cases) {
    auto arg = store::ObjToMQ(Value(c.text), c.is_query);
    ASSERT_TRUE(arg) << c.text;
    EXPECT_EQ(Value(arg->doc())["_id"], c.id) << c.text;
  }
}

TEST(MongoArgs, IdOperatorHoldingNoTextIsRefused) {
  // In a query an _id operator must hold text, so a list, null or a boolean makes the whole
  // argument fail. With the flag off, no id is converted and the same texts are accepted.
  for (const char* text : {"{'_id':{'$in':['5f1e2d3c4b5a69788796a5b4']}}", "{'_id':{'$ne':null}}",
                           "{'_id':{'$exists':true}}"}) {
    CaptureStderr();
    EXPECT_FALSE(store::ObjToMQ(Value(text), true)) << text;
    EXPECT_NE(GetCapturedStderr().find("_id operator"), std::string::npos);
    EXPECT_TRUE(store::ObjToMQ(Value(text), false)) << text;
  }
}

TEST(MongoArgs, IdsInDocumentsAreLeftAlone) {
  // Id conversion applies to arguments given as text; in a document, a string _id stays a string
  // even though the query flag is set.
  Value doc(Document{{"_id", Value(kHex)}});
  auto arg = store::ObjToMQ(doc, true);
  ASSERT_TRUE(arg);
  EXPECT_EQ(arg->doc().at("_id"), Value(kHex));
}

TEST(MongoArgs, BsonIdToSId) {
  // Text passes through unchanged without being checked as hex, an ObjectId becomes its hex form,
  // and other kinds give an empty string.
  EXPECT_EQ(store::BsonIdToSId(Value("abc")), "abc");
  EXPECT_EQ(store::BsonIdToSId(Value(Oid(kHex))), kHex);
  EXPECT_EQ(store::BsonIdToSId(Value()), "");
  EXPECT_EQ(store::BsonIdToSId(Value(12)), "");
  EXPECT_EQ(store::BsonIdToSId(Value(Document{})), "");
}

TEST(MongoArgs, StringTOBsonId) {
  const ObjectId zero;
  EXPECT_EQ(store::StringTOBsonId(kHex), Oid(kHex));
  EXPECT_EQ(store::StringTOBsonId("5F1E2D3C4B5A69788796A5B4"), Oid(kHex));
  // These include a wrong length, a z among the digits, and a leading space that brings 23 digits
  // up to 24 characters. All give the zero id, so the caller gets no separate error.
  for (const char* bad : {"", "abc", "5f1e2d3c4b5a69788796a5bz", "5f1e2d3c4b5a69788796a5b4aa",
                          " 5f1e2d3c4b5a69788796a5b"}) {
    EXPECT_EQ(store::StringTOBsonId(bad), zero) << bad;
  }
}

TEST(MongoArgs, AutoUpdateTimeStampsUserUpdatesOnly) {
  // Taken before the call and paired with a second reading after it, this brackets the stamp
  // without needing a fixed clock.
  const std::int64_t before = std::time(nullptr);
  Document update{{"$inc", Value(Document{{"n", Value(1)}})}};
  ASSERT_TRUE(store::autoUpdateTime("any", "user", update));
  // The update had only $inc, so the $set holding the stamp was created by the call.
  const Value stamp = Value(update)["$set"]["auto_updatetime"];
  ASSERT_TRUE(stamp.is(Kind::Int64));
  EXPECT_GE(stamp.int_raw(), before);
  EXPECT_LE(stamp.int_raw(), std::time(nullptr));

  // An existing $set is extended, not replaced: name must survive beside the stamp.
  Document existing{{"$set", Value(Document{{"name", Value("x")}})}};
  ASSERT_TRUE(store::autoUpdateTime("db", "user", existing));
  EXPECT_EQ(Value(existing)["$set"]["name"], Value("x"));
  EXPECT_TRUE(Value(existing)["$set"].has("auto_updatetime"));

  // A $set given as text is parsed into a document first, then stamped.
  Document text{{"$set", Value("{'name':'y'}")}};
  ASSERT_TRUE(store::autoUpdateTime("db", "user", text));
  EXPECT_EQ(Value(text)["$set"]["name"], Value("y"));
  EXPECT_TRUE(Value(text)["$set"].has("auto_updatetime"));

  // The collection name must match exactly, including case. Passing "user" as the first argument
  // shows that this one does not trigger the stamp.
  for (const char* other : {"users", "User", "user_log", ""}) {
    Document untouched{{"$inc", Value(Document{{"n", Value(1)}})}};
    const Document expected = untouched;
    ASSERT_TRUE(store::autoUpdateTime("user", other, untouched));
    EXPECT_EQ(Value(untouched), Value(expected)) << other;
  }

  // A number under $set cannot take the stamp, so the call returns false.
  Document bad{{"$set", Value(7)}};
  CaptureStderr();
  EXPECT_FALSE(store::autoUpdateTime("db", "user", bad));
  GetCapturedStderr();
}
