// The store time limits read from the configuration, and the error texts the health registry
// keeps.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "store/health.hpp"
#include "store/timeouts.hpp"

namespace {

using namespace std::chrono_literals;

// Feeds small configurations to ReadStoreTimeouts and compares both limits, then checks how error
// texts are kept. GeneralizeError puts placeholders for addresses, URLs and ports and limits the
// length; texts given to NoteStoreError must come back from NotedStoreErrors in that form. Nothing
// here empties the registry, so the last test picks out its own names.
TEST(StoreTimeouts, SettingsOrDefaults) {
  struct Case {
    const char* config;
    std::chrono::milliseconds connect, reply;
  };
  // Text made of digits counts as a number and a fraction is dropped, so 1.9 gives 1ms. Zero,
  // negative values and other text give the default, and a huge value is cut to 600000ms.
  const Case cases[] = {
      {R"({})", 3000ms, 5000ms},
      {R"({"store_connect_timeout_ms": 800, "store_reply_timeout_ms": "2500"})", 800ms, 2500ms},
      {R"({"store_connect_timeout_ms": 0, "store_reply_timeout_ms": -5})", 3000ms, 5000ms},
      {R"({"store_connect_timeout_ms": "soon", "store_reply_timeout_ms": 1.9})", 3000ms, 1ms},
      {R"({"store_connect_timeout_ms": 99999999999})", 600000ms, 5000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const auto t = store::ReadStoreTimeouts(*common::ParseJson(c.config));
    EXPECT_EQ(t.connect, c.connect);
    EXPECT_EQ(t.reply, c.reply);
  }
}

TEST(StoreHealth, ErrorsKeepNoAddresses) {
  struct Case {
    const char* error;
    const char* kept;
  };
  const Case cases[] = {
      {"No suitable servers found: `serverSelectionTimeoutMS` expired: [connection refused "
       "calling hello on '127.0.0.1:27027']",
       "No suitable servers found: `serverSelectionTimeoutMS` expired: [connection refused "
       "calling hello on '<addr>']"},
      {"dial db.internal:6379: Connection refused", "dial <addr>: Connection refused"},
      {"elastic: POST http://user:pw@es.internal:9200/bid/_search: Timeout was reached",
       "elastic: POST <url>: Timeout was reached"},
      {"auth failed for admin:s3cret@mongo1", "auth failed for <addr>"},
      {"Put \"https://vt-datadetail.oss.example.com/abc.txt\": reset", "Put \"<url>\": reset"},
      {"connect to [::1]:8080 failed", "connect to <addr> failed"},
      {"connect to 10.0.0.7 failed", "connect to <addr> failed"},
      {"Failed to connect to db1 port 9200 after 3 ms",
       "Failed to connect to db1 port <n> after 3 ms"},
      {"删除错误 write failed", "删除错误 write failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(store::GeneralizeError(c.error), c.kept);
  // The characters added below take the text past 200 bytes. A cut at exactly 200 would split one
  // and leave 200 % 3 = 2; sixteen whole ones give 150 + 48 = 198.
  const std::string long_text(150, 'x');
  const std::string cut =
      store::GeneralizeError(long_text + "错误错误错误错误错误错误错误错误错误错误错误错误");
  EXPECT_LE(cut.size(), 200u);
  EXPECT_EQ(cut.size() % 3, 0u);  // 150 + whole three-byte characters
}

TEST(StoreHealth, NotesTheLatestErrorOfEachStore) {
  store::NoteStoreError("unit_a", "first at 127.0.0.1:1");
  store::NoteStoreError("unit_a", "second at 127.0.0.1:2");
  store::NoteStoreError("unit_b", "other");
  int seen = 0;
  for (const auto& h : store::NotedStoreErrors()) {
    if (h.name == "unit_a") {
      EXPECT_EQ(h.last_error, "second at <addr>");
      EXPECT_GT(h.last_error_time, 1700000000);
      EXPECT_FALSE(h.checked);
      ++seen;
    } else if (h.name == "unit_b") {
      EXPECT_EQ(h.last_error, "other");
      ++seen;
    }
  }
  // Each name must come up exactly once: a second unit_a entry would make this 3.
  EXPECT_EQ(seen, 2);
}

}  // namespace
