// The writes of the user and role pages against the FerretDB of the local stack (BO_MONGO): for
// an operator who is not the super user, the write's own filter keeps super-level records out
// of reach, whatever a read before it found.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include "accounts/collections.hpp"
#include "common/convert.hpp"
#include "common/value.hpp"
#include "store/mongo_sim.hpp"

using common::Document;
using common::ObjectId;
using common::Value;

namespace {

std::string StoreAddr() {
  const char* env = std::getenv("BO_MONGO");
  std::string addr = env ? env : "";
  if (addr.rfind("mongodb://", 0) == 0) addr.erase(0, 10);
  if (const auto slash = addr.find('/'); slash != std::string::npos) addr.resize(slash);
  return addr;
}

const std::string kDb = "storetest_accounts_" + std::to_string(::getpid());

Value Set(std::string_view field, std::string_view value) {
  return Value(Document{{"$set", Value(Document{{std::string(field), Value(value)}})}});
}

class AccountWrites : public testing::Test {
 protected:
  void SetUp() override {
    const std::string addr = StoreAddr();
    if (addr.empty()) GTEST_SKIP() << "BO_MONGO is not set (scripts/stack env)";
    db_ = std::make_unique<store::MongodbSim>(addr, 2, kDb);
    ASSERT_FALSE(db_->InitPool());
  }
  static void TearDownTestSuite() {
    const std::string addr = StoreAddr();
    if (addr.empty()) return;
    mongoc_client_t* client =
        mongoc_client_new(("mongodb://" + addr + "/?serverSelectionTimeoutMS=5000").c_str());
    mongoc_database_t* db = mongoc_client_get_database(client, kDb.c_str());
    mongoc_database_drop(db, nullptr);
    mongoc_database_destroy(db);
    mongoc_client_destroy(client);
  }

  std::unique_ptr<store::MongodbSim> db_;
};

TEST_F(AccountWrites, OnlyTheSuperUserWritesSuperLevelRecords) {
  const Value manager(Document{{"role", Value("8")}});
  const Value boss(Document{{"role", Value("0")}});
  struct Case {
    std::string_view coll, field;
  };
  for (const Case c : {Case{"user", "s_role"}, Case{"role", "level"}}) {
    SCOPED_TRACE(std::string(c.coll));
    const ObjectId id = ObjectId::Generate();
    const Value key(Document{{"_id", Value(id)}});
    ASSERT_TRUE(db_->SaveByOriID(c.coll, Value(Document{{"_id", Value(id)},
                                                        {std::string(c.field), Value("0")}}))
                    .ok);
    const auto stored = [&] {
      return common::ObjToString(db_->FindById(c.coll, id.Hex(), Value()).doc[c.field]);
    };

    // An update misses the record (no failure, nothing matched); an upsert then tries an insert
    // under the taken id and fails; a delete misses it too.
    const Document filter{{"_id", Value(id)}};
    const Value guarded(accounts::NotSuperFilter(manager, c.field, filter));
    const store::WriteResult missed = db_->Update(c.coll, guarded, Set(c.field, "1"), false, false);
    EXPECT_TRUE(missed.ok) << missed.error;
    EXPECT_EQ(missed.matched, 0);
    EXPECT_FALSE(db_->Update(c.coll, guarded, Set(c.field, "1"), true, false).ok);
    const store::WriteResult kept = db_->Del(c.coll, guarded);
    EXPECT_TRUE(kept.ok) << kept.error;
    EXPECT_EQ(kept.matched, 0);
    EXPECT_EQ(stored(), "0");
    EXPECT_EQ(db_->CountByErr(c.coll, key).count, 1);

    // A record of another level is the manager's to change; the super user's filter is plain.
    ASSERT_TRUE(db_->Update(c.coll, key, Set(c.field, "5"), false, false).reached());
    const store::WriteResult changed = db_->Update(c.coll, guarded, Set(c.field, "6"), true, false);
    EXPECT_EQ(changed.matched, 1) << changed.error;
    EXPECT_EQ(changed.upserted, 0);
    EXPECT_EQ(stored(), "6");
    EXPECT_EQ(db_->Update(c.coll, Value(accounts::NotSuperFilter(boss, c.field, filter)),
                          Set(c.field, "0"), false, false)
                  .matched,
              1);
    EXPECT_EQ(stored(), "0");
  }
}

}  // namespace
