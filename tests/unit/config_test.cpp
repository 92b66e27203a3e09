/*
 * Pins how settings are read from parsed JSON, which ones are refused at start-up and what a
 * failed file read leaves behind. The reader and start-up tests share kUsable, a configuration
 * that CheckConfig accepts, so a setting that becomes required has to be added there too. The last
 * test writes its own temporary file and reads it back through ReadConfig.
 */
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "common/config.hpp"
#include "common/json.hpp"

using common::Value;

namespace {

// The result is dereferenced unchecked, so text must be valid JSON.
Value Parse(const std::string& text) {
  return *common::ParseJson(text);
}

const char* kUsable = R"({
  "port": "8080", "udpport": ":9010",
  "vtredis": "{'redis_vt':'vt=127.0.0.1:6379','redis_vt_name':'vt'}",
  "se_key": "a", "se2_key": "b", "bse_key": "c", "bse2_key": "d", "ese_key": "e",
  "ese2_key": "f", "tpl_con_key": "g", "dbsize": 5.9, "elasticPoolSize": "12", "lua_db": {"dbsize": "x"}
})";

}  // namespace

TEST(Config, Readers) {
  const Value c = Parse(kUsable);
  EXPECT_EQ(common::ConfigText(c, "port"), "8080");
  EXPECT_EQ(common::ConfigText(c, "dbsize"), "");  // numbers are not text
  // The fraction is cut off, not rounded: 5.9 gives 5.
  EXPECT_EQ(common::ConfigNumber(c, "dbsize"), 5);
  EXPECT_EQ(common::ConfigNumber(c, "elasticPoolSize"), 12);
  EXPECT_EQ(common::ConfigNumber(c, "port"), 8080);
  EXPECT_EQ(common::ConfigNumber(c, "missing"), 0);
  const auto vtredis = common::ConfigSection(c, "vtredis");
  EXPECT_EQ(vtredis.at("redis_vt_name"), Value("vt"));  // single-quoted text section
  EXPECT_EQ(common::ConfigSection(c, "lua_db").at("dbsize"), Value("x"));
  EXPECT_TRUE(common::ConfigSection(c, "missing").empty());
  const Value port_number = Parse(R"({"port": 8080})");
  EXPECT_EQ(common::ConfigText(port_number, "port"), "");
}

TEST(Config, StartUpRefusals) {
  EXPECT_FALSE(common::CheckConfig(Parse(kUsable)).has_value());
  struct Case {
    std::string json;
    const char* names;
  };
  // The refusal has to name the setting at fault. The vtredis row lacks se_key as well, yet
  // redis_vt is expected, so the order of the checks matters.
  const Case cases[] = {
      {"{}", "config.json"},
      {R"({"port":"1"})", "udpport"},
      {R"({"udpport": 9010})", "udpport"},
      {R"({"udpport": ":9010", "vtredis": {"redis_vt": "127.0.0.1:6379"}})", "redis_vt"},
      {R"({"udpport": ":9010", "vtredis": {"redis_vt": "a=b"}, "se_key": ""})", "se_key"},
  };
  for (const auto& c : cases) {
    const auto why = common::CheckConfig(Parse(c.json));
    ASSERT_TRUE(why.has_value()) << c.json;
    EXPECT_NE(why->find(c.names), std::string::npos) << *why;
  }
}

TEST(Config, ReadConfigLeavesEmptyOnBadFiles) {
  Value target;
  common::ReadConfig(target, "/nonexistent/config.json");
  ASSERT_TRUE(target.is_doc());
  EXPECT_TRUE(target.doc()->empty());

  const std::string path = ::testing::TempDir() + "/bo_config_test.json";
  for (const char* text : {"[1,2]", "not json", R"({"udpport": ":1"})"}) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before ReadConfig opens it.
    std::ofstream(path) << text;
    common::ReadConfig(target, path);
    ASSERT_TRUE(target.is_doc());
  }
  EXPECT_EQ(target["udpport"], Value(":1"));
  // The target still holds udpport here, so an empty document proves that a bad file clears the
  // old settings.
  std::ofstream(path) << "[1,2]";
  common::ReadConfig(target, path);
  EXPECT_TRUE(target.doc()->empty());
  std::remove(path.c_str());
}
