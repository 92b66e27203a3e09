// The cache layer against the Redis and the bloom stand-in of the local stack (BO_REDIS,
// BO_BLOOM), and against throwaway redis-servers of its own for outages. Every key carries the
// prefix storetest_<pid>_ and is removed again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/convert.hpp"
#include "loopback.hpp"
#include "store/bloom_client.hpp"
#include "store/cache_addrs.hpp"
#include "store/cache_client.hpp"
#include "store/cache_codes.hpp"
#include "store/cache_fingerprint.hpp"
#include "store/cache_startup.hpp"
#include "store/timeouts.hpp"
#include "store_limits.hpp"
#include "test_child.hpp"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The process id keeps two runs on the same servers apart, so that CleanUp of one does not delete
// the keys of the other.
const std::string kPrefix = "storetest_" + std::to_string(::getpid()) + "_";

// An unset variable reads as empty: getenv gives null for it, and a std::string may not be built
// from null.
std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// A direct connection for looking at what the layer wrote.
store::Conn Raw(const store::Endpoint& at, int db = 0) {
  // Throws when the dial fails, so the helpers below need no error path of their own and gtest
  // reports the test as failed.
  std::string error;
  auto conn = store::Conn::Dial(
      at, store::DialOptions{std::chrono::seconds(5), std::chrono::seconds(30), db}, error);
  if (!conn) throw std::runtime_error(error);
  return std::move(*conn);
}

std::string RawGet(const store::Endpoint& at, int db, const std::string& key) {
  auto c = Raw(at, db);
  const auto r = c.Run({"GET", key});
  const auto bulk = r.bulk();
  return bulk ? std::string(*bulk) : "<none>";
}

// -999 marks a failed call or a reply of another type. It lies outside what the tests expect,
// including TTL's own -1 for a key without expiry.
long long RawInt(store::Conn& c, std::initializer_list<std::string_view> args) {
  const auto r = c.Run(args);
  return r.ok() && r.reply->type == REDIS_REPLY_INTEGER ? r.reply->integer : -999;
}

// Deletes every key of the prefix in the given databases.
void CleanUp(const store::Endpoint& at, std::initializer_list<int> dbs) {
  for (const int db : dbs) {
    // Takes a connection per database, since Raw selects the database while dialling.
    auto c = Raw(at, db);
    const auto keys = c.Run({"KEYS", kPrefix + "*"});
    if (!keys.ok()) continue;
    for (std::size_t i = 0; i < keys.reply->elements; ++i) {
      // The length goes along because a Redis key may hold any byte, zero included.
      c.Run({"DEL", std::string_view(keys.reply->element[i]->str, keys.reply->element[i]->len)});
    }
  }
}

// A redis-server of this test alone, on a port of its own, started and stopped at will.
class ThrowawayRedis {
 public:
  // The port is chosen once and kept, so Stop followed by Start brings the server back at the
  // address the pools were configured with.
  ThrowawayRedis() : port_(storetest::FreeLoopbackPort()) {
    dir_ = std::filesystem::temp_directory_path() / (kPrefix + std::to_string(port_));
    std::filesystem::create_directories(dir_);
  }
  ~ThrowawayRedis() {
    child_.Stop();  // before its data directory goes
    // Without an error code remove_all could throw, and a throw from a destructor ends the
    // process.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ThrowawayRedis(const ThrowawayRedis&) = delete;
  ThrowawayRedis& operator=(const ThrowawayRedis&) = delete;

  store::Endpoint endpoint() const { return {"127.0.0.1", port_}; }
  std::string addr() const { return endpoint().Shown(); }

  void Start() {
    const std::string port = std::to_string(port_);
    const std::string dir = dir_.string();
    // An empty --save and --appendonly no switch persistence off, so a server started again after
    // Stop holds no keys.
    std::vector<std::string> args{
        "redis-server", "--port", port,    "--bind", "127.0.0.1", "--save",    "",
        "--appendonly", "no",     "--dir", dir,      "--logfile", dir + "/log"};
    // An ASSERT here only leaves Start, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
    // stop the test too.
    ASSERT_TRUE(child_.Spawn(std::move(args), false));
    // Ready when it answers PING.
    for (int i = 0; i < 400; ++i) {
      std::string error;
      if (auto c = store::Conn::Dial(endpoint(), {}, error)) {
        if (c->Run({"PING"}).ok()) return;
      }
      // 400 rounds of 25 ms make about 10 s of waiting, plus the time of the dials, before the
      // test gives up.
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FAIL() << "redis-server on " << port_ << " did not come up";
  }

  // A server that hangs: connections are still accepted by the kernel, nothing is answered.
  void Freeze() { child_.Freeze(); }
  void Thaw() { child_.Thaw(); }
  void Stop() { child_.Stop(); }

 private:
  int port_;
  storetest::TestChild child_;
  std::filesystem::path dir_;
};

// A TCP port that accepts connections (through the backlog) but never answers.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // sin_port stays 0, which lets bind choose a free port; getsockname then fills the struct with
    // the chosen one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// SetUp skips the test when either address is missing. The helpers put the process prefix on codes
// and keys, so that TearDown finds what a test wrote.
class CacheTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto redis = store::ParseEndpoint(EnvOr("BO_REDIS"));
    const auto bloom = store::ParseEndpoint(EnvOr("BO_BLOOM"));
    if (!redis || !bloom) GTEST_SKIP() << "BO_REDIS and BO_BLOOM name the local stack";
    redis_ = *redis;
    bloom_ = *bloom;
  }
  void TearDown() override {
    // TearDown runs after a skip as well, so the host tells whether there is a server to clean.
    // Prefixed keys are looked for in databases 0, 4 and 5 only; a test that writes elsewhere has
    // to remove its keys itself.
    if (!redis_.host.empty()) CleanUp(redis_, {0, 4, 5});
  }

  std::string Code(std::string_view name) const { return kPrefix + std::string(name); }
  std::string Entry(std::string_view name) const { return Code(name) + "=" + redis_.Shown(); }
  std::string Key(std::string_view name) const { return kPrefix + std::string(name); }

  store::Endpoint redis_;
  store::Endpoint bloom_;
};

// --- settings ---------------------------------------------------------------------------------

TEST(CacheAddrs, ParsesEntriesAndRefusesMalformedLists) {
  // The second entry has an IPv6 host in brackets and text after a second "=", which is dropped.
  // The third repeats the code a, yet stays an entry of its own, and its empty host stands for
  // 127.0.0.1.
  const auto ok = store::ParseCacheAddrs("a=h1:1,b=[::1]:2=ignored,a=:3", "s");
  ASSERT_TRUE(ok.ok()) << ok.error;
  ASSERT_EQ(ok.entries.size(), 3u);
  EXPECT_EQ(ok.entries[0].code, "a");
  EXPECT_EQ(ok.entries[0].endpoint, (store::Endpoint{"h1", 1}));
  EXPECT_EQ(ok.entries[1].endpoint, (store::Endpoint{"::1", 2}));
  EXPECT_EQ(ok.entries[2].endpoint, (store::Endpoint{"127.0.0.1", 3}));

  struct Case {
    std::string list;
    std::string why;
  };
  // Entries count from 1, empty ones included, so a trailing comma makes entry 2 the faulty one.
  // An IPv6 host without brackets is refused, since its colons hide where the port starts.
  const Case bad[] = {
      {"", "is missing or empty"},
      {"a=h:1,", "entry 2 is empty"},
      {"a=h:1,,b=h:2", "entry 2 is empty"},
      {"nohost", "entry 1 holds no \"=\""},
      {"=h:1", "entry 1 has no code"},
      {"a=", "entry 1 has no host:port"},
      {"a=h", "entry 1 has no host:port"},
      {"a=h:0", "entry 1 has no host:port"},
      {"a=h:70000", "entry 1 has no host:port"},
      {"a=h:12x", "entry 1 has no host:port"},
      {"a=::1:5", "entry 1 has no host:port"},
      {"a=h:1,b=user:s3cr3t@h:2", "entry 2 has no host:port"},
  };
  for (const auto& c : bad) {
    const auto parsed = store::ParseCacheAddrs(c.list, "the_setting");
    EXPECT_FALSE(parsed.ok()) << c.list;
    // One bad entry voids the whole list: even the good a=h:1 in front of it is not returned.
    EXPECT_TRUE(parsed.entries.empty()) << c.list;
    EXPECT_TRUE(Contains(parsed.error, "\"the_setting\"")) << parsed.error;
    EXPECT_TRUE(Contains(parsed.error, c.why)) << c.list << " -> " << parsed.error;
    // The message names an entry by its number and leaves its text out, since a mistyped address
    // may hold a password.
    EXPECT_FALSE(Contains(parsed.error, "s3cr3t")) << parsed.error;
  }
}

common::Value Config(const std::string& vt, const std::string& name, const std::string& save,
                     const std::string& add, const std::string& qyxy) {
  // The vtredis section is nested, while redis_vt_add and redis_qyxy sit at the top level. The
  // name must be one of the codes in the redis_vt list.
  common::Document vtredis{{"redis_vt", common::Value(vt)},
                           {"redis_vt_name", common::Value(name)},
                           {"redisdelkey1", common::Value("detail_")},
                           {"redis_vt_save", common::Value(save)}};
  return common::Value(common::Document{{"vtredis", common::Value(std::move(vtredis))},
                                        {"redis_vt_add", common::Value(add)},
                                        {"redis_qyxy", common::Value(qyxy)}});
}

TEST_F(CacheTest, StartUpRefusesMalformedSettings) {
  const std::string r = redis_.Shown();
  const std::string good_vt = "vt=" + r, good_save = "shaid=" + r, good_add = "href=" + r;
  struct Case {
    common::Value config;
    std::string why;
  };
  // Each row spoils one setting and keeps the others good, so the error has to name exactly that
  // one.
  const Case bad[] = {
      {Config("", "vt", good_save, good_add, r), "\"vtredis.redis_vt\" is missing or empty"},
      {Config("vt", "vt", good_save, good_add, r), "\"vtredis.redis_vt\": entry 1 holds no"},
      {Config("vt=" + r + ",other", "vt", good_save, good_add, r), "redis_vt\": entry 2"},
      {Config(good_vt, "", good_save, good_add, r), "\"vtredis.redis_vt_name\""},
      {Config(good_vt, "nope", good_save, good_add, r), "\"vtredis.redis_vt_name\""},
      {Config(good_vt, "vt", "", good_add, r), "\"vtredis.redis_vt_save\" is missing"},
      {Config(good_vt, "vt", "shaid:" + r, good_add, r), "redis_vt_save\": entry 1 holds no"},
      {Config(good_vt, "vt", good_save, "", r), "\"redis_vt_add\" is missing or empty"},
      {Config(good_vt, "vt", good_save, "href=pw_s3cr3t@h:1", r), "\"redis_vt_add\": entry 1"},
  };
  for (const auto& c : bad) {
    const auto error = store::InitVTRedis(c.config);
    ASSERT_TRUE(error.has_value()) << c.why;
    EXPECT_TRUE(Contains(*error, c.why)) << *error;
    EXPECT_FALSE(Contains(*error, "s3cr3t")) << *error;
  }
  // redis_qyxy is a single bare host:port: a code in front, a second address or a missing port is
  // refused.
  const Case bad_qyxy[] = {
      {Config(good_vt, "vt", good_save, good_add, ""), "\"redis_qyxy\" is missing or empty"},
      {Config(good_vt, "vt", good_save, good_add, "qyxy_id=" + r), "\"redis_qyxy\" is not"},
      {Config(good_vt, "vt", good_save, good_add, r + "," + r), "\"redis_qyxy\" is not"},
      {Config(good_vt, "vt", good_save, good_add, "localhost"), "\"redis_qyxy\" is not"},
  };
  for (const auto& c : bad_qyxy) {
    const auto error = store::InitQyxyRedis(c.config);
    ASSERT_TRUE(error.has_value()) << c.why;
    EXPECT_TRUE(Contains(*error, c.why)) << *error;
  }
  // A section written as text with apostrophes configures the same.
  common::Value text_section = Config(good_vt, "vt", good_save, good_add, r);
  text_section.set("vtredis", common::Value("{'redis_vt':'" + good_vt +
                                            "','redis_vt_name':'vt','redis_vt_save':'" + good_save +
                                            "','redisdelkey1':'d_'}"));
  EXPECT_EQ(store::InitVTRedis(text_section), std::nullopt);
  // Config sets detail_, so d_ can only come from the text section.
  EXPECT_EQ(store::RedisDelKey1, "d_");
}

TEST_F(CacheTest, StartUpKeepsBothPoolTablesInItsOrder) {
  const std::string r = redis_.Shown();
  const auto config = Config(Entry("vt"), Code("vt"), "shaid=" + r, "href=" + bloom_.Shown(), r);
  ASSERT_EQ(store::InitVTRedis(config), std::nullopt);
  ASSERT_EQ(store::InitQyxyRedis(config), std::nullopt);
  // InitQyxyRedis added its pool to the table that InitVTRedis had just made, so both codes are
  // there. They come back in alphabetical order, not in the order of creation.
  EXPECT_EQ(store::CodePoolCodes(), (std::vector<std::string>{"qyxy_id", Code("vt")}));
  EXPECT_EQ(store::RedisVTName, Code("vt"));
  EXPECT_EQ(store::RedisDelKey1, "detail_");
  ASSERT_NE(store::FingerprintPool("shaid"), nullptr);
  ASSERT_NE(store::RedisClient.pool(), nullptr);
  EXPECT_EQ(store::RedisClient.pool()->options().endpoint, redis_);

  const auto vt = store::CodePool(Code("vt"))->options();
  EXPECT_EQ(vt.max_open, 50);
  EXPECT_EQ(vt.max_idle, 30);
  EXPECT_EQ(vt.idle_timeout, std::chrono::seconds(240));
  // This pool fails at once when its 50 connections are taken, while qyxy_id below lets callers
  // wait for one of its 300.
  EXPECT_FALSE(vt.wait);
  // Without a chosen database the connections stay in database 0, where Redis starts them.
  EXPECT_FALSE(vt.dial.select_db.has_value());
  const auto qyxy = store::CodePool("qyxy_id")->options();
  EXPECT_EQ(qyxy.max_open, 300);
  EXPECT_EQ(qyxy.max_idle, 30);
  EXPECT_EQ(qyxy.idle_timeout, std::chrono::seconds(240));
  EXPECT_TRUE(qyxy.wait);
  EXPECT_EQ(qyxy.dial.select_db, 4);

  // The company-id cache lives in database 4.
  ASSERT_TRUE(store::Put("qyxy_id", Key("company"), common::Value("5f0c"), 0));
  // The quotes are part of the stored value because Put writes JSON; GetStr takes them off again.
  EXPECT_EQ(RawGet(redis_, 4, Key("company")), "\"5f0c\"");
  EXPECT_EQ(store::GetStr("qyxy_id", Key("company")), "5f0c");

  // The other order loses the "qyxy_id" pool: the pool table is replaced.
  ASSERT_EQ(store::InitVTRedis(config), std::nullopt);
  EXPECT_EQ(store::CodePool("qyxy_id"), nullptr);
}

// --- code-addressed pools -------------------------------------------------------------------

TEST_F(CacheTest, PutStoresJsonWithOrWithoutExpiry) {
  ASSERT_EQ(store::InitRedisBySize(Entry("c"), 5, 2, 240), std::nullopt);
  const std::string code = Code("c");
  auto raw = Raw(redis_);

  ASSERT_TRUE(store::Put(code, Key("plain"), common::Value("a<b"), 0));
  // The encoder writes "<" as a Unicode escape, and GetStr undoes it below.
  EXPECT_EQ(RawGet(redis_, 0, Key("plain")), R"("a\u003cb")");
  // TTL answers -1 for a key without expiry and -2 for a missing one, so an expiry argument of 0
  // means that the key stays.
  EXPECT_EQ(RawInt(raw, {"TTL", Key("plain")}), -1);
  EXPECT_EQ(store::GetStr(code, Key("plain")), "a<b");

  ASSERT_TRUE(store::Put(code, Key("hour"), common::Value("x"), 3600));
  const long long ttl = RawInt(raw, {"TTL", Key("hour")});
  // TTL counts down, so the lower bound leaves 100 seconds for a slow run.
  EXPECT_GT(ttl, 3500);
  EXPECT_LE(ttl, 3600);

  const common::Value doc(common::Document{{"b", common::Value("x")}, {"a", common::Value(1)}});
  ASSERT_TRUE(store::Put(code, Key("doc"), doc, 0));
  // The document was built with b before a, yet a comes first in the text: keys are stored in
  // sorted order.
  EXPECT_EQ(RawGet(redis_, 0, Key("doc")), R"({"a":1,"b":"x"})");
  common::Value back;
  EXPECT_EQ(store::GetNewInterface(code, Key("doc"), back), "");
  // A number read back from JSON is a float, although an integer was stored.
  EXPECT_EQ(back["a"].float_raw(), 1.0);
  EXPECT_EQ(back["b"].str(), "x");
  // GetStr answers only for a JSON string. An object, like the number 12 below, gives the same
  // empty text as a missing key.
  EXPECT_EQ(store::GetStr(code, Key("doc")), "");

  ASSERT_TRUE(store::Put(code, Key("twelve"), common::Value(12), 0));
  EXPECT_EQ(store::GetStr(code, Key("twelve")), "");
}

TEST_F(CacheTest, GetOfMissingOrUnreadableValues) {
  ASSERT_EQ(store::InitRedisBySize(Entry("c"), 5, 2, 240), std::nullopt);
  const std::string code = Code("c");

  // gtest allows one stderr capture at a time, so each is ended by GetCapturedStderr before the
  // next begins.
  CaptureStderr();
  common::Value untouched("keep");
  // A missing key is no error: the returned message is empty and the caller's value is left alone.
  EXPECT_EQ(store::GetNewInterface(code, Key("missing"), untouched), "");
  EXPECT_EQ(untouched.str(), "keep");
  EXPECT_EQ(store::GetStr(code, Key("missing")), "");
  EXPECT_EQ(GetCapturedStderr(), "");

  // Written past the layer, because Put encodes its value and so could not store broken JSON.
  Raw(redis_).Run({"SET", Key("notjson"), "{oops"});
  CaptureStderr();
  EXPECT_NE(store::GetNewInterface(code, Key("notjson"), untouched), "");
  EXPECT_EQ(untouched.str(), "keep");
  EXPECT_TRUE(Contains(GetCapturedStderr(), "Get ERROR:"));

  CaptureStderr();
  EXPECT_FALSE(store::Put(code, Key("nan"), common::Value(std::nan("")), 0));
  EXPECT_TRUE(Contains(GetCapturedStderr(), "redisutil-SET-序列化出错Error"));
  // NaN has no JSON form, so the encoding fails and no key is written.
  EXPECT_EQ(RawGet(redis_, 0, Key("nan")), "<none>");
}

TEST_F(CacheTest, UnknownCodeIsAContainedFault) {
  // One pool does exist, so the calls below fail on the code itself and not on an empty table.
  ASSERT_EQ(store::InitRedisBySize(Entry("c"), 5, 2, 240), std::nullopt);
  CaptureStderr();
  EXPECT_FALSE(store::Put(Code("nope"), Key("k"), common::Value("v"), 0));
  EXPECT_EQ(store::GetStr(Code("nope"), Key("k")), "");
  common::Value result;
  EXPECT_NE(store::GetNewInterface(Code("nope"), Key("k"), result), "");
  EXPECT_TRUE(result.is_null());
  const store::DelResult purge = store::DelByCodePattern(Code("nope"), Key("*"));
  EXPECT_FALSE(purge.ok());
  EXPECT_EQ(purge.deleted, 0);
  // PutRedis looks in the table of fingerprint pools rather than in that of the code pools, hence
  // the second message checked below.
  EXPECT_FALSE(store::PutRedis(Code("nope"), 0, Key("k"), common::Value("v"), 0));
  const std::string out = GetCapturedStderr();
  EXPECT_TRUE(Contains(out, "cache pool \"" + Code("nope") + "\" is not configured")) << out;
  EXPECT_TRUE(Contains(out, "fingerprint pool")) << out;
}

TEST_F(CacheTest, SelectByDbOnEveryNewConnection) {
  // After the entry come the open limit, the idle limit and the database number, here 5.
  ASSERT_EQ(store::InitRedisByDb(Entry("db5"), 3, 1, 5, 240), std::nullopt);
  ASSERT_TRUE(store::Put(Code("db5"), Key("in5"), common::Value("five"), 0));
  EXPECT_EQ(RawGet(redis_, 5, Key("in5")), "\"five\"");
  EXPECT_EQ(RawGet(redis_, 0, Key("in5")), "<none>");

  // A database the server does not have fails every open, and with it the call.
  ASSERT_EQ(store::InitRedisByDb(Entry("db99"), 3, 1, 99, 240), std::nullopt);
  // Setting up accepted database 99 without complaint; the fault shows only when a call opens a
  // connection.
  CaptureStderr();
  EXPECT_FALSE(store::Put(Code("db99"), Key("x"), common::Value("x"), 0));
  const std::string out = GetCapturedStderr();
  EXPECT_TRUE(Contains(out, "redisutil-SETError-put select 99")) << out;
  // The connection whose SELECT failed no longer counts. If it did, a few failures would use up
  // the limit of 3.
  EXPECT_EQ(store::CodePool(Code("db99"))->stats().open, 0);
}

TEST_F(CacheTest, DelByCodePatternDeletesEveryMatchAndNothingElse) {
  ASSERT_EQ(store::InitRedisBySize(Entry("c"), 5, 2, 240), std::nullopt);
  auto raw = Raw(redis_);
  // More keys than one pipelined batch.
  for (int i = 0; i < 1200; ++i) {
    raw.Run({"SET", Key("page_" + std::to_string(i) + "_rec42"), "x"});
  }
  // A near miss that differs from the pattern only in its last digit; the next key differs only at
  // its start.
  raw.Run({"SET", Key("page_1_rec43"), "keep"});
  raw.Run({"SET", Key("other_rec42"), "keep"});

  const store::DelResult purge = store::DelByCodePattern(Code("c"), Key("page_*_rec42"));
  EXPECT_TRUE(purge.ok()) << purge.error;
  EXPECT_EQ(purge.deleted, 1200);
  // EXISTS with two keys answers how many of them exist, so 0 means that both are gone.
  EXPECT_EQ(RawInt(raw, {"EXISTS", Key("page_0_rec42"), Key("page_1199_rec42")}), 0);
  const auto left = raw.Run({"KEYS", Key("*")});
  ASSERT_TRUE(left.ok());
  // Relies on TearDown: the prefix is the same for the whole run, so keys left behind by an
  // earlier test would be counted here.
  EXPECT_EQ(left.reply->elements, 2u);
  EXPECT_EQ(RawGet(redis_, 0, Key("page_1_rec43")), "keep");

  // Nothing left to purge is no failure.
  const store::DelResult again = store::DelByCodePattern(Code("c"), Key("page_*_rec42"));
  EXPECT_TRUE(again.ok()) << again.error;
  EXPECT_EQ(again.deleted, 0);
}

// --- pool limits ----------------------------------------------------------------------------

store::PoolOptions SmallPool(const store::Endpoint& at, int max_open, int max_idle, bool wait) {
  // What is not set here keeps the defaults of PoolOptions; tests change further fields on the
  // returned copy.
  store::PoolOptions o;
  o.endpoint = at;
  o.max_open = max_open;
  o.max_idle = max_idle;
  o.wait = wait;
  return o;
}

TEST_F(CacheTest, FullPoolFailsAtOnceWithoutWaiting) {
  store::CachePool pool(SmallPool(redis_, 1, 1, false));
  // A lease gives its connection back when it ends, so first has to stay alive while the second
  // Get is tried.
  auto first = pool.Get();
  ASSERT_TRUE(first) << first.error();
  auto second = pool.Get();
  EXPECT_FALSE(second);
  EXPECT_EQ(second.error(), store::kPoolExhausted);

  // Through the layer: the call fails and says why.
  ASSERT_EQ(store::InitRedisBySize(Entry("one"), 1, 1, 240), std::nullopt);
  // The optional lets the test end the lease midway with reset, without closing a scope.
  std::optional<store::CachePool::Lease> held(store::CodePool(Code("one"))->Get());
  ASSERT_TRUE(*held);
  CaptureStderr();
  EXPECT_FALSE(store::Put(Code("one"), Key("k"), common::Value("v"), 0));
  EXPECT_TRUE(Contains(GetCapturedStderr(), "redisutil-SETError-put connection pool exhausted"));
  held.reset();
  // The same call now succeeds, so the refusal left the pool usable.
  EXPECT_TRUE(store::Put(Code("one"), Key("k"), common::Value("v"), 0));
}

TEST_F(CacheTest, FullPoolMakesAWaitingCallerWaitForTheFreedConnection) {
  ASSERT_EQ(store::InitRedisByDb(Entry("wait"), 1, 1, 0, 240), std::nullopt);
  // Stored before the lease is taken, because Put needs the pool's only connection itself.
  ASSERT_TRUE(store::Put(Code("wait"), Key("k"), common::Value("v"), 0));
  const auto pool = store::CodePool(Code("wait"));
  std::optional<store::CachePool::Lease> held(pool->Get());
  ASSERT_TRUE(*held);

  std::string got = "unset";
  std::thread caller([&] { got = store::GetStr(Code("wait"), Key("k")); });
  while (pool->stats().waiting == 0) std::this_thread::yield();
  // Reading got without a lock works here because the thread is already counted as waiting and
  // cannot write it until reset gives the connection back.
  EXPECT_EQ(got, "unset");
  held.reset();
  caller.join();
  EXPECT_EQ(got, "v");
  // Still one: the waiting caller got the returned connection and did not open a second.
  EXPECT_EQ(pool->stats().open, 1);
}

TEST_F(CacheTest, WaitLimitEndsTheWait) {
  auto options = SmallPool(redis_, 1, 1, true);
  // Nothing gives held back during the test, so without this limit the second Get would wait for
  // good.
  options.wait_limit = std::chrono::milliseconds(50);
  store::CachePool pool(options);
  auto held = pool.Get();
  ASSERT_TRUE(held);
  const auto second = pool.Get();
  EXPECT_FALSE(second);
  // This error differs from kPoolExhausted, so a caller can tell a wait that ran out from a pool
  // that does not wait.
  EXPECT_EQ(second.error(), store::kPoolTimeout);
}

TEST_F(CacheTest, IdleConnectionsAreCappedAndExpire) {
  auto now = store::PoolOptions::Clock::now();
  // An open limit of 0 means no limit: the pool does not wait, and yet three leases are granted
  // below.
  auto options = SmallPool(redis_, 0, 2, false);
  options.idle_timeout = std::chrono::seconds(240);
  // The pool reads the time through this reference, so moving now forward ages idle connections
  // without any sleeping.
  options.clock = [&] { return now; };
  store::CachePool pool(options);
  long long first_id = 0;
  {
    auto a = pool.Get(), b = pool.Get(), c = pool.Get();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(pool.stats().open, 3);
    first_id = RawInt(b.conn(), {"CLIENT", "ID"});  // b is parked last (c, b, then a)
  }
  // With max_idle at 2, c and b take both idle places; a finds them full and is closed, so open
  // falls from 3 to 2.
  EXPECT_EQ(pool.stats().open, 2);
  EXPECT_EQ(pool.stats().idle, 2);
  {
    // The most recently parked connection is reused.
    auto again = pool.Get();
    EXPECT_EQ(RawInt(again.conn(), {"CLIENT", "ID"}), first_id);
  }
  // One second past the idle timeout of 240.
  now += std::chrono::seconds(241);
  auto fresh = pool.Get();
  ASSERT_TRUE(fresh);
  EXPECT_NE(RawInt(fresh.conn(), {"CLIENT", "ID"}), first_id);
  // Both parked connections had expired and were closed, not only the one that would have been
  // reused, so the fresh one is counted alone.
  EXPECT_EQ(pool.stats().open, 1);
  EXPECT_EQ(pool.stats().idle, 0);
}

TEST_F(CacheTest, ConcurrentCallersShareALimitedPool) {
  ASSERT_EQ(store::InitRedisByDb(Entry("busy"), 3, 2, 0, 240), std::nullopt);
  const auto pool = store::CodePool(Code("busy"));
  std::atomic<int> failures{0};
  std::atomic<int> most_open{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, since the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string key = Key("t" + std::to_string(t) + "_" + std::to_string(i));
        // i stays below 1000, so no two keys share a value: thread 2 in round 5 writes 2005. A
        // reply that reached the wrong caller would therefore show.
        const std::string value = std::to_string(t * 1000 + i);
        // The expiry of 60 seconds clears the keys even if the run is cut off before TearDown.
        if (!store::Put(Code("busy"), key, common::Value(value), 60)) ++failures;
        if (store::GetStr(Code("busy"), key) != value) ++failures;
        int seen = pool->stats().open;
        int prev = most_open.load();
        // A failed exchange loads the current maximum into prev, so the loop ends once seen is
        // stored or is no longer larger.
        while (seen > prev && !most_open.compare_exchange_weak(prev, seen)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // The samples may miss the true peak, so this catches a breach of the limit but does not show
  // that three connections were reached.
  EXPECT_LE(most_open, 3);
  EXPECT_LE(pool->stats().idle, 2);
}

// --- fingerprint pools ----------------------------------------------------------------------

TEST_F(CacheTest, PutHrefRedisWritesBothFingerprintStores) {
  const std::string r = redis_.Shown();
  // Both codes point at one server, so the two stores are told apart by database and key alone.
  ASSERT_EQ(store::InitRedis("title_repeat_fulljudgement=" + r + ",shaid=" + r), std::nullopt);
  // Two URLs whose hashes end in different digits, so land in different databases.
  const std::string href1 = "http://" + kPrefix + "example/a";
  std::string href2;
  for (int i = 0; href2.empty(); ++i) {
    const std::string h = "http://" + kPrefix + "example/b" + std::to_string(i);
    // The search ends at the first URL whose database number differs from that of href1.
    if (common::HexToBigIntMod(h) != common::HexToBigIntMod(href1)) href2 = h;
  }
  const int db1 = common::HexToBigIntMod(href1), db2 = common::HexToBigIntMod(href2);
  EXPECT_TRUE(store::PutHrefRedis(href1, Key("sha1"), "id1"));
  EXPECT_TRUE(store::PutHrefRedis(href2, Key("sha2"), "id2"));

  // The id is stored bare, without the JSON quotes that Put would add.
  EXPECT_EQ(RawGet(redis_, db1, common::HexText(href1)), "id1");
  EXPECT_EQ(RawGet(redis_, db2, common::HexText(href2)), "id2");
  EXPECT_EQ(RawGet(redis_, db2, common::HexText(href1)), "<none>");
  auto db = Raw(redis_, db1);
  // The URL entry has no expiry, unlike the content entry checked below.
  EXPECT_EQ(RawInt(db, {"TTL", common::HexText(href1)}), -1);
  EXPECT_EQ(RawGet(redis_, 0, Key("sha1")), "id1");
  auto zero = Raw(redis_);
  // 5184000 seconds are 60 days; 100 seconds are allowed for the run itself.
  EXPECT_GT(RawInt(zero, {"TTL", Key("sha1")}), 5184000 - 100);
  EXPECT_LE(RawInt(zero, {"TTL", Key("sha1")}), 5184000);

  // Values are stored as they are: integers as digits.
  EXPECT_TRUE(store::PutRedis("shaid", 5, Key("n"), common::Value(42), 0));
  EXPECT_EQ(RawGet(redis_, 5, Key("n")), "42");

  // These keys are the HexText of the URLs and do not start with the prefix, so TearDown would not
  // find them.
  Raw(redis_, db1).Run({"DEL", common::HexText(href1)});
  Raw(redis_, db2).Run({"DEL", common::HexText(href2)});

  // Without the URL store the content entry is still made, and the outcome tells the loss.
  ASSERT_EQ(store::InitRedis("shaid=" + r), std::nullopt);
  CaptureStderr();
  // The result is false although the sha3 entry gets written: one lost store is enough to report a
  // failure.
  EXPECT_FALSE(store::PutHrefRedis(href1, Key("sha3"), "id3"));
  const std::string out = GetCapturedStderr();
  EXPECT_TRUE(Contains(out, "fingerprint pool")) << out;
  EXPECT_EQ(RawGet(redis_, 0, Key("sha3")), "id3");
}

TEST_F(CacheTest, FingerprintPoolsGiveUpAfterTwoSeconds) {
  const SilentListener silent;
  ThrowawayRedis closed;  // never started: its port is closed
  // Setting up succeeds although neither address answers, so the failures surface in the calls.
  ASSERT_EQ(store::InitRedis("silent=" + silent.addr() + ",closed=" + closed.addr()), std::nullopt);
  CaptureStderr();
  EXPECT_FALSE(store::PutRedis("silent", 0, Key("k"), common::Value("v"), 0));
  EXPECT_FALSE(store::PutRedis("closed", 0, Key("k"), common::Value("v"), 0));
  const std::string out = GetCapturedStderr();
  // The silent address fails at the SELECT, since the kernel completes the connection and then no
  // reply comes. The closed one fails a step earlier, at the dial.
  EXPECT_TRUE(Contains(out, "redisutil-select Error")) << out;
  EXPECT_TRUE(Contains(out, "redisutil-conn Error dial " + closed.addr())) << out;
  // A late answer could still arrive on a connection that timed out and be taken for the reply to
  // the next command, so it must not be kept.
  EXPECT_EQ(store::FingerprintPool("silent")->stats().open, 0);
}

// --- bloom clients and the scanning client --------------------------------------------------

TEST_F(CacheTest, BloomAddTellsWhetherTheKeyWasNew) {
  const std::string href = Code("href");
  ASSERT_EQ(store::InitBloomRedisClient(href + "=" + bloom_.Shown()), std::nullopt);
  CaptureStderr();
  const auto first = store::AddBloomRedis(href, "http://a/1");
  const auto again = store::AddBloomRedis(href, "http://a/1");
  // No client was set up for the code detail, and that must come back as an error, not as a key
  // already present.
  const auto none = store::AddBloomRedis("detail", "text");
  EXPECT_EQ(GetCapturedStderr(), "");  // errors go to the caller only
  // A key already there is taken as well: only a failure is no registration.
  EXPECT_TRUE(first.ok());
  EXPECT_EQ(first.error, "");
  EXPECT_TRUE(first.added);
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(again.error, "");
  EXPECT_FALSE(again.added);
  EXPECT_FALSE(none.ok());
  EXPECT_FALSE(none.added);
  EXPECT_EQ(none.error, "Redis Client is Null");
  // The filter lives on the bloom server under the client's code, and TearDown cleans only redis_.
  Raw(bloom_).Run({"DEL", href});
}

TEST_F(CacheTest, ScanClientFindsAndDeletesKeysOfOneRecord) {
  store::CacheClient client;
  EXPECT_EQ(client.Scan(0, "*", 10).error, "Redis Client is Null");
  client.Open(redis_);
  auto raw = Raw(redis_);
  // There are 25 keys against a count of 10 below, so the scan is not meant to finish in one page.
  for (int i = 0; i < 25; ++i) raw.Run({"SET", Key(std::to_string(i) + "_rec77_page"), "x"});
  raw.Run({"SET", Key("rec78"), "keep"});

  std::vector<std::string> found;
  std::uint64_t cursor = 0;
  // Redis uses cursor 0 both to start a scan and to report its end, so the check follows the first
  // page. A page may be empty before the end, so the number of keys must not decide.
  do {
    auto page = client.Scan(cursor, "*" + kPrefix + "*rec77*", 10);
    // ASSERT leaves the test, so a failing scan cannot keep the loop running.
    ASSERT_EQ(page.error, "");
    found.insert(found.end(), page.keys.begin(), page.keys.end());
    cursor = page.cursor;
  } while (cursor != 0);
  EXPECT_EQ(found.size(), 25u);
  const auto del = client.Del(found);
  EXPECT_TRUE(del.ok());
  EXPECT_EQ(del.error, "");
  EXPECT_EQ(del.deleted, 25);
  EXPECT_EQ(RawGet(redis_, 0, Key("rec78")), "keep");
  // Keys that are gone already delete nothing, and that is no failure; nor is an empty list.
  const auto again = client.Del(found);
  EXPECT_TRUE(again.ok()) << again.error;
  EXPECT_EQ(again.deleted, 0);
  const auto none = client.Del({});
  EXPECT_TRUE(none.ok()) << none.error;
  EXPECT_EQ(none.deleted, 0);
  EXPECT_FALSE(store::CacheClient().Del({"k"}).ok());  // never opened
}

// --- a server that goes away and comes back -------------------------------------------------

TEST_F(CacheTest, DownServerDegradesEveryCallAndTheLayerRecovers) {
  ThrowawayRedis server;
  ASSERT_NO_FATAL_FAILURE(server.Start());
  const std::string at = server.addr();
  // "idle" is not used during the outage: its first call afterwards must find its parked
  // connection dead and open a new one.
  ASSERT_EQ(store::InitRedisBySize("down=" + at + ",idle=" + at, 5, 2, 240), std::nullopt);
  ASSERT_EQ(store::InitRedis("downfp=" + at), std::nullopt);
  ASSERT_EQ(store::InitBloomRedisClient("downbloom=" + at), std::nullopt);
  store::CacheClient client;
  client.Open(server.endpoint());
  ASSERT_TRUE(store::Put("down", "k", common::Value("before"), 0));  // leaves an idle connection
  ASSERT_TRUE(store::Put("idle", "i", common::Value("before"), 0));
  ASSERT_TRUE(store::PutRedis("downfp", 1, "k", common::Value("v"), 0));
  // In use while the server dies.
  std::optional<store::CachePool::Lease> held(store::CodePool("down")->Get());
  // This lease takes the connection that the first Put parked, so the later calls on "down" find
  // none idle and have to dial the stopped server.
  ASSERT_TRUE(*held);

  server.Stop();
  CaptureStderr();
  EXPECT_FALSE(store::Put("down", "k", common::Value("during"), 0));
  // The answer is the same as for a missing key; only GetNewInterface below tells the caller of
  // the failure.
  EXPECT_EQ(store::GetStr("down", "k"), "");
  common::Value result;
  EXPECT_NE(store::GetNewInterface("down", "k", result), "");
  const store::DelResult purge = store::DelByCodePattern("down", "*");
  EXPECT_FALSE(purge.ok());
  EXPECT_EQ(purge.deleted, 0);
  EXPECT_FALSE(store::PutRedis("downfp", 1, "k", common::Value("v"), 0));
  EXPECT_NE(client.Scan(0, "*", 10).error, "");
  EXPECT_FALSE(client.Del({"k"}).ok());
  const auto bloom = store::AddBloomRedis("downbloom", "k");
  EXPECT_FALSE(bloom.ok());
  EXPECT_FALSE(bloom.added);
  EXPECT_NE(bloom.error, "");
  // A large write into a connection whose peer is gone fails instead of raising SIGPIPE.
  EXPECT_FALSE(held->conn().Run({"SET", "big", std::string(8 << 20, 'x')}).ok());
  // The broken mark decides what happens when the lease ends further down.
  EXPECT_TRUE(held->conn().broken());
  const std::string out = GetCapturedStderr();
  EXPECT_TRUE(Contains(out, "redisutil-SETError-put")) << out;
  EXPECT_TRUE(Contains(out, "redisutil-GetError")) << out;
  EXPECT_TRUE(Contains(out, "redisutil-conn Error")) << out;
  held.reset();  // a broken connection is closed, not parked

  // The server returns on the same port but without its keys. No pool is set up again, so the
  // calls below must recover with what they have.
  ASSERT_NO_FATAL_FAILURE(server.Start());
  EXPECT_TRUE(store::Put("idle", "i", common::Value("after"), 0));
  EXPECT_TRUE(store::Put("down", "k", common::Value("after"), 0));
  EXPECT_EQ(store::GetStr("down", "k"), "after");
  EXPECT_TRUE(store::PutRedis("downfp", 1, "k", common::Value("v"), 0));
  // The client was not opened a second time; it dials again by itself.
  EXPECT_EQ(client.Scan(0, "*", 10).error, "");
  EXPECT_NE(store::AddBloomRedis("downbloom", "k").error, "");  // plain Redis has no BF.ADD

  // A pattern that matches nothing sends no DEL.
  auto raw = Raw(server.endpoint());
  // Resets the server's command counters, so the figures read below cover only what comes after
  // this.
  raw.Run({"CONFIG", "RESETSTAT"});
  const store::DelResult nothing = store::DelByCodePattern("down", "nothing*");
  EXPECT_TRUE(nothing.ok()) << nothing.error;
  EXPECT_EQ(nothing.deleted, 0);
  const auto stats = raw.Run({"INFO", "commandstats"});
  // Ends the test on a failed INFO, since the next lines dereference the text.
  ASSERT_TRUE(stats.bulk());
  EXPECT_TRUE(Contains(std::string(*stats.bulk()), "cmdstat_keys:calls=1"));
  // Redis lists a command only after it has been called, so a missing entry means that no DEL was
  // sent.
  EXPECT_FALSE(Contains(std::string(*stats.bulk()), "cmdstat_del:"));
  const store::DelResult one = store::DelByCodePattern("down", "k");
  EXPECT_TRUE(one.ok()) << one.error;
  // One and not two: the other k, written by PutRedis, is in database 1.
  EXPECT_EQ(one.deleted, 1);
  // The comma after the 1 keeps counts such as 10 from matching.
  EXPECT_TRUE(
      Contains(std::string(*raw.Run({"INFO", "commandstats"}).bulk()), "cmdstat_del:calls=1,"));
}

}  // namespace

namespace {

// Runs call on a thread of its own and says whether it came back within bound: a call against a
// hung server must end by its time limits, whatever they are.
template <class F>
bool ReturnsWithin(std::chrono::milliseconds bound, F call) {
  // The async policy forces a real thread. A deferred call would not start until waited on, and
  // wait_for would never report it as ready.
  auto done = std::async(std::launch::async, std::move(call));
  const bool in_time = done.wait_for(bound) == std::future_status::ready;
  if (!in_time) done.wait();  // the test fails; the thread must still not outlive it
  return in_time;
}

TEST_F(CacheTest, FrozenServerFailsEveryCallWithinTheLimitsAndTheLayerRecovers) {
  using namespace std::chrono_literals;
  // Set before the pools and the client are made. With limits this short, a call that runs into
  // several of them still ends well within the 5 s bound below.
  const storetest::LimitsFor limits({200ms, 400ms});
  ThrowawayRedis server;
  ASSERT_NO_FATAL_FAILURE(server.Start());
  const std::string at = server.addr();
  ASSERT_EQ(store::InitRedisBySize("frozen=" + at, 5, 2, 240), std::nullopt);
  ASSERT_EQ(store::InitRedisByDb("frozendb=" + at, 1, 1, 4, 240), std::nullopt);
  ASSERT_EQ(store::InitBloomRedisClient("frozenbloom=" + at), std::nullopt);
  store::CacheClient client;
  client.Open(server.endpoint());
  ASSERT_TRUE(store::Put("frozen", Key("k"), common::Value("before"), 0));  // parks a connection
  // Shows that the client works before the freeze, so that its later failure can be put down to
  // the frozen server.
  ASSERT_EQ(client.Scan(0, "*", 10).error, "");

  server.Freeze();
  CaptureStderr();
  // Each call waits for one limit or a few (a dial, then a command), never for good.
  const auto bound = 5s;
  // This first Put goes out on the parked connection. Once that has timed out and been closed, the
  // later calls on the pool have to dial.
  EXPECT_TRUE(ReturnsWithin(
      bound, [&] { EXPECT_FALSE(store::Put("frozen", Key("k"), common::Value("during"), 0)); }));
  EXPECT_TRUE(ReturnsWithin(bound, [&] { EXPECT_EQ(store::GetStr("frozen", Key("k")), ""); }));
  EXPECT_TRUE(ReturnsWithin(
      bound, [&] { EXPECT_FALSE(store::DelByCodePattern("frozen", Key("*")).ok()); }));
  EXPECT_TRUE(ReturnsWithin(bound, [&] { EXPECT_NE(client.Scan(0, "*", 10).error, ""); }));
  EXPECT_TRUE(ReturnsWithin(bound, [&] { EXPECT_NE(client.Del({Key("k")}).error, ""); }));
  EXPECT_TRUE(
      ReturnsWithin(bound, [&] { EXPECT_NE(store::AddBloomRedis("frozenbloom", "k").error, ""); }));
  // A pool of one that waits: one caller hangs on the server, the other on the pool.
  EXPECT_TRUE(ReturnsWithin(bound, [&] {
    // Which of the two calls gets the only connection is left open, and it does not matter, since
    // both have to fail.
    auto first = std::async(std::launch::async,
                            [&] { return store::Put("frozendb", Key("a"), common::Value(1), 0); });
    EXPECT_FALSE(store::Put("frozendb", Key("b"), common::Value(2), 0));
    EXPECT_FALSE(first.get());
  }));
  // Ends the capture and drops the text; until then stderr stays redirected and no other capture
  // may start.
  GetCapturedStderr();
  // Connections that timed out were closed, not parked for the next caller.
  EXPECT_EQ(store::CodePool("frozen")->stats().open, 0);
  EXPECT_EQ(store::CodePool("frozendb")->stats().open, 0);
  EXPECT_EQ(client.pool()->stats().open, 0);

  // The process was only suspended and kept its port, so unlike after Stop no new Start is needed.
  server.Thaw();
  EXPECT_TRUE(store::Put("frozen", Key("k"), common::Value("after"), 0));
  EXPECT_EQ(store::GetStr("frozen", Key("k")), "after");
  // A pool of one can serve this only if both failed calls gave their place back.
  EXPECT_TRUE(store::Put("frozendb", Key("a"), common::Value(1), 0));
  EXPECT_EQ(client.Scan(0, "*", 10).error, "");
}

}  // namespace
