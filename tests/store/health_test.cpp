// The health check of every configured store against the local stack, with some stores pointed
// at closed ports: up or down per store, and no address in anything it says.
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "loopback.hpp"
#include "store/bloom_client.hpp"
#include "store/cache_client.hpp"
#include "store/cache_codes.hpp"
#include "store/elastic_config.hpp"
#include "store/health.hpp"
#include "store/mongo_handles.hpp"
#include "store/oss_client.hpp"

namespace {

// An unset variable and one set to nothing both give "", so the skip check needs to look only at
// emptiness.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST(StoreHealth, ChecksEveryConfiguredStoreAndNamesNoAddress) {
  std::string mongo = Env("BO_MONGO");
  if (mongo.rfind("mongodb://", 0) == 0) mongo.erase(0, 10);
  const std::string redis = Env("BO_REDIS"), bloom = Env("BO_BLOOM"), es = Env("BO_ES"),
                    oss = Env("BO_OSS");
  // One missing address skips the whole test, since the single config below is built from all of
  // them.
  if (mongo.empty() || redis.empty() || bloom.empty() || es.empty() || oss.empty()) {
    GTEST_SKIP() << "BO_MONGO, BO_REDIS, BO_BLOOM, BO_ES and BO_OSS name the local stack";
  }
  // Three stores share this one address: lua_db, elasticsearch1 and the redis named "gone". They
  // are the three expected to be down.
  const std::string closed = storetest::ClosedLoopbackAddr();
  const std::string db = "storetest_health_" + std::to_string(::getpid());
  const auto config = *common::ParseJson(R"({
    "mgodb": ")" + mongo + R"(", "dbsize": 1, "dbname": ")" +
                                         db + R"(",
    "oprd_db": {"addr": ")" + mongo + R"(", "dbsize": 1, "dbname": ")" +
                                         db + R"("},
    "lua_db": {"addr": ")" + closed + R"(", "dbsize": 1, "dbname": "x"},
    "python_db": {"addr": ")" + mongo + R"(", "dbsize": 1, "dbname": ")" +
                                         db + R"("},
    "edit_db": {"addr": ")" + mongo + R"(", "dbsize": 1, "dbname": ")" +
                                         db + R"("},
    "vtmgo": {"vtaddr": ")" + mongo + R"(", "vtdbsize": 1, "vtdbname": ")" +
                                         db + R"("},
    "vt_pro": {"mgodb": ")" + mongo + R"(", "dbsize": 1, "dbname": ")" +
                                         db + R"("},
    "entmgo": {"vtaddr": ")" + mongo + R"(", "vtdbsize": 1, "vtdbname": ")" +
                                         db + R"("},
    "elasticsearch": ")" + es + R"(", "elasticsearch1": "http://)" +
                                         closed + R"(",
    "elasticPoolSize": 1, "oss_endpoint": ")" +
                                         oss + R"("
  })");
  testing::internal::CaptureStderr();
  // A closed lua_db is no reason to refuse the start; the handle is set up and its state shows
  // only in the check.
  ASSERT_FALSE(store::InitMgoPool(config));
  ASSERT_FALSE(store::InitVTMgo(config));
  store::InitEs(config);
  ASSERT_EQ(store::InitRedisBySize("vt=" + redis + ",gone=" + closed, 5, 1, 240), std::nullopt);
  ASSERT_EQ(store::InitBloomRedisClient("href=" + bloom), std::nullopt);
  store::RedisClient.Open(*store::ParseEndpoint(redis));
  ASSERT_EQ(store::InitOss(config), "");

  const auto checked = store::CheckStores(std::chrono::milliseconds(1500));
  testing::internal::GetCapturedStderr();
  // Keyed by name for the lookups below; the list itself is kept for the address check, which must
  // see each entry.
  std::map<std::string, store::StoreHealth> by_name;
  for (const auto& h : checked) by_name[h.name] = h;
  const std::map<std::string, bool> expected = {
      {"mongo", true},    {"mongo_oprd", true},  {"mongo_lua", false}, {"mongo_vt", true},
      {"redis_vt", true}, {"redis_gone", false}, {"bloom_href", true}, {"redis_scan", true},
      {"elastic", true},  {"elastic1", false},   {"oss", true}};
  for (const auto& [name, up] : expected) {
    SCOPED_TRACE(name);
    // ASSERT, because by_name[name] would otherwise insert an empty entry for a missing name and
    // the checks after it would test that.
    ASSERT_EQ(by_name.count(name), 1u);
    EXPECT_TRUE(by_name[name].checked);
    EXPECT_EQ(by_name[name].up, up) << by_name[name].last_error;
    // A store that is down must also say why and when, not just report false.
    if (!up) {
      EXPECT_NE(by_name[name].last_error, "");
      EXPECT_GT(by_name[name].last_error_time, 0);
    }
  }
  // Pool use beside: nothing in flight now, out of the configured sizes.
  EXPECT_EQ(by_name["mongo"].in_use, 0);
  // These repeat the sizes given above: dbsize 1, the 5 passed to InitRedisBySize and
  // elasticPoolSize 1.
  EXPECT_EQ(by_name["mongo"].capacity, 1);
  EXPECT_EQ(by_name["redis_vt"].capacity, 5);
  EXPECT_EQ(by_name["elastic"].capacity, 1);
  // Runs over the raw list, so stores absent from the expected table are held to the same rule.
  for (const auto& h : checked) {
    EXPECT_EQ(h.last_error.find("127.0.0.1"), std::string::npos) << h.name << ": " << h.last_error;
    EXPECT_EQ(h.last_error.find(closed.substr(closed.find(':') + 1)), std::string::npos)
        << h.name << ": " << h.last_error;
  }
}

}  // namespace
