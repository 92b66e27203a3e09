/*
 * Checks debug lines, the text form of values and the wrapper that contains exceptions. Log output
 * is tested by capturing stderr, which has to start before the logging call and be read after it.
 * Captured text is searched rather than compared whole, because it holds times and stack frames.
 */
#include <regex>

#include <gtest/gtest.h>

#include "common/log.hpp"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(Log, DebugLineFormat) {
  CaptureStderr();
  common::Debug("mailWork...");
  // Must stay directly below the first Debug call, since it derives that call's line number from
  // its own.
  const int line = __LINE__ - 1;
  common::Debug();
  common::Debug("a", 1, 2.5, true, common::Value(),
                common::Value(common::List{common::Value("x"), common::Value(1e6)}));
  const std::string out = GetCapturedStderr();
  const std::string prefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  EXPECT_TRUE(std::regex_search(out, std::regex(prefix + "log_test.cpp " + std::to_string(line) +
                                                R"( \[debug \[mailWork\.\.\.\]\]\n)")))
      << out;
  EXPECT_NE(out.find(R"( [debug []])"), std::string::npos) << out;
  EXPECT_NE(out.find(R"([debug [a 1 2.5 true <nil> [x 1e+06]]])"), std::string::npos) << out;
}

TEST(Log, FormatVOfDocuments) {
  // Inserted as b, a but printed in key order.
  const common::Value v(common::Document{{"b", common::Value(1)}, {"a", common::Value("x")}});
  EXPECT_EQ(common::FormatV(v), "map[a:x b:1]");
}

TEST(Log, CatchContainsAFaultAndWritesItsStack) {
  CaptureStderr();
  bool after = false;
  const bool ok = common::Catch([&] {
    common::Value doc = common::Value::NewDoc();
    // The absent key yields a null value, and asking that for a document throws, so the next
    // statement is not reached.
    doc["missing"].as_doc();
    after = true;
  });
  const std::string out = GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(after);
  EXPECT_NE(out.find("interface conversion: value is null, not a document"), std::string::npos);
  // One "file,line" line per frame, this test's file among them.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(log_test\.cpp,\d+)"))) << out;
}

TEST(Log, CatchPassesNormalEndsAndContainsStandardExceptions) {
  EXPECT_TRUE(common::Catch([] {}));
  CaptureStderr();
  // at(3) on an empty vector throws std::out_of_range; the word searched for below comes from the
  // standard library's message.
  EXPECT_FALSE(common::Catch([] { std::vector<int>().at(3); }));
  EXPECT_NE(GetCapturedStderr().find("vector"), std::string::npos);
}
