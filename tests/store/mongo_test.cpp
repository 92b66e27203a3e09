// The document-store layer against the FerretDB of the local stack (BO_MONGO).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include "common/convert.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/value.hpp"
#include "loopback.hpp"
#include "store/mongo_args.hpp"
#include "store/mongo_handles.hpp"
#include "store/mongo_sim.hpp"
#include "store/timeouts.hpp"
#include "store_limits.hpp"
#include "test_child.hpp"

using common::Document;
using common::Kind;
using common::List;
using common::ObjectId;
using common::Value;
using store::MongodbSim;
using store::ReadState;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// host:port of BO_MONGO ("mongodb://127.0.0.1:27027"), or "" when the stack is not given.
std::string StoreAddr() {
  // Gives "" for an unset variable, which the fixture takes as the sign to skip.
  const char* env = std::getenv("BO_MONGO");
  std::string addr = env ? env : "";
  if (addr.rfind("mongodb://", 0) == 0) addr.erase(0, 10);
  if (const auto slash = addr.find('/'); slash != std::string::npos) addr.resize(slash);
  return addr;
}

// The name is the same throughout one process, so the fixture, the extra handles in the tests and
// the final drop all mean one database, while runs side by side stay apart.
std::string TestDb() {
  return "storetest_mongo_" + std::to_string(::getpid());
}

// Listens on port (any free one when 0) and sets it to the port taken.
int ListenLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Lets bind take a port whose earlier connections still linger after closing, as when a proxy
  // takes over a port used a moment before.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // Stops at the first call that fails and leaves port as it was. getsockname must come after
  // bind, because with port 0 the kernel picks the number only then.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(sa.sin_port);
  return fd;
}

// Forwards connections to the store until Cut, which drops them all and closes the port: a
// store that goes down while the handle is in use. Given a port, it listens there: a store that
// comes up where a handle already points.
class CutProxy {
 public:
  explicit CutProxy(const std::string& upstream, int port = 0) : port_(port) {
    const auto colon = upstream.rfind(':');
    upstream_.sin_family = AF_INET;
    upstream_.sin_port = htons(static_cast<std::uint16_t>(std::stoi(upstream.substr(colon + 1))));
    ::inet_pton(AF_INET, upstream.substr(0, colon).c_str(), &upstream_.sin_addr);
    // port_ goes in by reference, so a 0 is replaced by the real port before addr() can be called.
    // Clients may connect from here on; the kernel queues them until AcceptLoop runs.
    listen_ = ListenLoopback(port_);
    if (::pipe(stop_) != 0) std::abort();
    threads_.emplace_back([this] { AcceptLoop(); });
  }
  // Cut has to join the threads before the pipe is closed, since they poll its read end. After an
  // earlier Cut by the test the call does nothing.
  ~CutProxy() {
    Cut();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  void Cut() {
    // The exchange lets just one call through, so a Cut in the test and the one in the destructor
    // do not join or close twice.
    if (cut_.exchange(true)) return;
    const char b = 0;
    // Nobody reads this byte. The pipe therefore stays readable, and one write wakes the accept
    // loop and every pump, however many there are.
    if (::write(stop_[1], &b, 1) != 1) std::abort();
    std::vector<std::thread> threads;
    {
      // The threads are moved out under the lock but joined without it: AcceptLoop takes the same
      // lock to add a pump, and joining it while holding the lock could wait for ever.
      const std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    // listen_ is closed only after this, so AcceptLoop never polls a descriptor that is already
    // closed.
    for (auto& t : threads) t.join();
    ::close(listen_);
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // Waits without a time limit for a client or for the stop byte; the stop wins when both are
      // there.
      if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
      const int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      // With the upstream unreachable the client is accepted and then dropped, so it sees a lost
      // connection and the proxy goes on serving others.
      if (::connect(server, reinterpret_cast<const sockaddr*>(&upstream_), sizeof upstream_) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      const std::lock_guard lock(mu_);
      // From here the pump owns both sockets and closes them when it ends.
      threads_.emplace_back([this, client, server] { Pump(client, server); });
    }
  }

  // One thread carries both directions of a connection. End of stream, an error, a short write or
  // the stop byte ends it, and both sides are then closed together.
  void Pump(int a, int b) {
    char buf[16384];
    for (;;) {
      pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0 || fds[2].revents) break;
      // When both sides have data, a goes first; b is still readable at the next poll, so nothing
      // is lost.
      const int from = fds[0].revents ? a : b;
      const int to = from == a ? b : a;
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0 || ::write(to, buf, static_cast<std::size_t>(n)) != n) break;
    }
    ::close(a);
    ::close(b);
  }

  sockaddr_in upstream_{};
  int listen_ = -1;
  int port_ = 0;
  // The read end is polled by every thread of the proxy; the write end is used once, by Cut.
  int stop_[2] = {-1, -1};
  std::atomic<bool> cut_{false};
  // Guards threads_, which AcceptLoop extends while Cut takes it over from another thread.
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// The tests share one handle with four slots and one database. Each works in a collection named
// after itself, so its counts are not disturbed by documents of another test. The database is
// dropped once, after the last test.
class MongoStore : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    addr_ = StoreAddr();
    if (addr_.empty()) return;
    handle_ = std::make_unique<MongodbSim>(addr_, 4, TestDb());
    CaptureStderr();
    const auto refused = handle_->InitPool();
    const std::string log = GetCapturedStderr();
    // InitPool returns a value only when it refuses the settings; the text in it says why.
    ASSERT_FALSE(refused) << *refused;
    ASSERT_TRUE(handle_->Connected()) << log;
  }

  static void TearDownTestSuite() {
    if (addr_.empty()) return;
    // The shared handle goes first, so none of its connections is open on the database while it is
    // dropped.
    handle_.reset();
    // A plain driver client does the cleaning up, independent of the layer under test. The
    // database handle is destroyed before the client it came from.
    mongoc_client_t* client =
        mongoc_client_new(("mongodb://" + addr_ + "/?serverSelectionTimeoutMS=5000").c_str());
    mongoc_database_t* db = mongoc_client_get_database(client, TestDb().c_str());
    mongoc_database_drop(db, nullptr);
    mongoc_database_destroy(db);
    mongoc_client_destroy(client);
  }

  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so db() is never used on the null
    // handle.
    if (addr_.empty()) GTEST_SKIP() << "BO_MONGO is not set (scripts/stack env)";
    // A test's name doubles as its collection's name, so renaming a test needs no other change.
    coll_ = testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  const MongodbSim& db() const { return *handle_; }

  // Saves n documents {n: i, state: i % 2} and returns their ids.
  std::vector<std::string> Fill(int n) const {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      // State alternates from 0: Fill(4) gives n 0 to 3 with states 0, 1, 0, 1. The expected
      // counts in the tests are worked out from this.
      ids.push_back(db().Save(coll_, Value(Document{{"n", Value(i)}, {"state", Value(i % 2)}})));
      // Save answers with 24 hex digits, or with "" when it failed.
      EXPECT_EQ(ids.back().size(), 24u);
    }
    return ids;
  }

  // A failed count reads as 0 here, just like no match; a test that must tell the two apart calls
  // CountByErr itself.
  std::int64_t Count(const Value& query = Value("{}")) const {
    return db().CountByErr(coll_, query).count;
  }

  // Static, because the suite set-up and tear-down run without a test object; coll_ belongs to the
  // single test.
  static inline std::string addr_;
  static inline std::unique_ptr<MongodbSim> handle_;
  std::string coll_;
};

// The text must be a valid id of 24 hex digits, as the parsed result is used unchecked.
Value Oid(const std::string& hex) {
  return Value(*ObjectId::FromHex(hex));
}

bool Has(const std::string& log, const std::string& part) {
  return log.find(part) != std::string::npos;
}

}  // namespace

TEST_F(MongoStore, SaveGivesANewIdAndKeepsStoredKinds) {
  const ObjectId ref = ObjectId::Generate();
  common::Time when;
  when.seconds = 1700000000;
  // Holds an _id that Save must replace, and an Int64 of the small value 1, which would show if
  // the width were narrowed on the way to the store and back.
  Value doc(
      Document{{"_id", Value("mine")},
               {"i32", Value::Int32(7)},
               {"i64", Value::Int64(1)},
               {"f", Value(2.5)},
               {"t", Value(when)},
               {"ref", Value(ref)},
               {"o", Value(Document{{"z", Value("deep")}})},
               {"l", Value(List{Value("a"), Value(Document{{"in", Value(List{Value(1)})}})})}});
  const std::string id = db().Save(coll_, doc);
  ASSERT_EQ(id.size(), 24u);
  EXPECT_EQ(doc["_id"], Oid(id));  // the caller's document holds the new id

  const auto found = db().FindById(coll_, id, Value());
  ASSERT_TRUE(found.found()) << found.error;
  EXPECT_EQ(found.doc["_id"], Oid(id));
  EXPECT_EQ(found.doc["i32"], Value::Int32(7));
  EXPECT_EQ(found.doc["i64"], Value::Int64(1));
  EXPECT_EQ(found.doc["f"], Value(2.5));
  // The kind is asserted first, because time() is dereferenced on the next line.
  ASSERT_TRUE(found.doc["t"].is(Kind::Time));
  EXPECT_EQ(found.doc["t"].time()->seconds, when.seconds);
  EXPECT_EQ(found.doc["ref"], Value(ref));
  EXPECT_EQ(found.doc["o"], Value(Document{{"z", Value("deep")}}));
  EXPECT_EQ(found.doc["l"],
            Value(List{Value("a"), Value(Document{{"in", Value(List{Value::Int32(1)})}})}));
  // The id the caller brought must not be stored beside the new one.
  EXPECT_EQ(Count(Value(Document{{"_id", Value("mine")}})), 0);

  // The projection names only i32, yet _id comes too: the store returns it unless it is switched
  // off, as FindPagesSortsAndProjects does with '_id':0.
  const auto some = db().FindById(coll_, id, Value("{'i32':1}"));
  EXPECT_EQ(Value(some.doc), Value(Document{{"_id", Oid(id)}, {"i32", Value::Int32(7)}}));

  // A document may also be given as text with single quotes.
  const std::string from_text = db().Save(coll_, Value("{'name':'x'}"));
  EXPECT_EQ(db().FindById(coll_, from_text, Value()).doc["name"], Value("x"));
}

TEST_F(MongoStore, FindByIdMisses) {
  CaptureStderr();
  const auto malformed = db().FindById(coll_, "abc", Value());
  // Well formed but belonging to no document, in contrast to "abc", which cannot be an id at all.
  // Both count as absent, not as failed.
  const auto unknown = db().FindById(coll_, ObjectId::Generate().Hex(), Value());
  const std::string log = GetCapturedStderr();
  for (const auto& r : {malformed, unknown}) {
    EXPECT_TRUE(r.absent());
    EXPECT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.doc, Value(Document{}));
  }
  EXPECT_TRUE(Has(log, "_id error ")) << log;
  // The first and the last occurrence are the same, so the message was logged exactly once.
  EXPECT_EQ(log.find("_id error "), log.rfind("_id error ")) << "only the malformed id is logged";
}

TEST_F(MongoStore, SaveByOriIDKeepsTheId) {
  const std::string hex = ObjectId::Generate().Hex();
  // Covers a hex id in text, a text id in a document, a number as id, and no id at all.
  for (const Value& doc : {Value("{'_id':'" + hex + "','v':1}"),
                           Value(Document{{"_id", Value("custom-1")}, {"v", Value(2)}}),
                           Value(Document{{"_id", Value(42)}, {"v", Value(3)}}),
                           Value("{'v':4}")}) {  // the last gets its id from the store
    const store::WriteResult r = db().SaveByOriID(coll_, doc);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.upserted, 1);  // an insert counts its document there
    EXPECT_EQ(r.matched, 0);
    EXPECT_TRUE(r.reached());
  }
  EXPECT_EQ(Count(), 4);
  // Text documents are converted as queries: their text _id became an object id.
  EXPECT_EQ(db().FindById(coll_, hex, Value()).doc["v"], Value(1.0));
  // In a document the text id stays text, so it must be looked up by a document query and not
  // through FindById.
  EXPECT_EQ(
      db().FindOneByField(coll_, Value(Document{{"_id", Value("custom-1")}}), Value()).doc["v"],
      Value::Int32(2));
  EXPECT_EQ(db().FindOneByField(coll_, Value("{'_id':42}"), Value()).doc["v"], Value::Int32(3));
  EXPECT_EQ(db().FindOneByField(coll_, Value("{'v':4}"), Value()).doc["_id"].kind(),
            Kind::ObjectId);

  CaptureStderr();
  // The id "custom-1" is already taken, so the store rejects the insert as a duplicate.
  const store::WriteResult twice =
      db().SaveByOriID(coll_, Value(Document{{"_id", Value("custom-1")}}));
  const std::string log = GetCapturedStderr();
  EXPECT_FALSE(twice.ok);
  EXPECT_EQ(twice.upserted, 0);
  EXPECT_TRUE(Has(log, "SaveByOriIDError " + twice.error)) << log;
  EXPECT_FALSE(twice.error.empty());
}

TEST_F(MongoStore, CountExactOrWholeCollection) {
  Fill(8);
  EXPECT_EQ(db().CountByErr(coll_, Value()).count, 8);
  EXPECT_EQ(db().CountByErr(coll_, Value("{}")).count, 8);
  const auto matches = db().CountByErr(coll_, Value("{'state':1}"));
  EXPECT_EQ(matches.count, 4);
  EXPECT_TRUE(matches.found());
  EXPECT_TRUE(matches.error.empty());
  // Of n 0 to 7, the values 0, 1 and 2 are below 3.
  EXPECT_EQ(
      db().CountByErr(coll_, Value(Document{{"n", Value(Document{{"$lt", Value(3)}})}})).count, 3);
  // A collection that does not exist is counted as empty: absent, with no error.
  for (const auto& none : {db().CountByErr("no_such_collection", Value()),
                           db().CountByErr(coll_, Value("{'state':7}"))}) {
    EXPECT_TRUE(none.absent()) << none.error;
    EXPECT_EQ(none.count, 0);
  }

  CaptureStderr();
  // The first query is a document with an operator the store does not know; the second is not a
  // document. Both must be told apart from a true count of 0.
  const auto bad = db().CountByErr(coll_, Value("{'$nosuchop':1}"));
  const auto refused = db().CountByErr(coll_, Value("state=1"));
  const std::string log = GetCapturedStderr();
  for (const auto& failed : {bad, refused}) {
    EXPECT_TRUE(failed.failed());
    EXPECT_EQ(failed.count, 0);
    EXPECT_FALSE(failed.error.empty());
  }
  EXPECT_TRUE(Has(log, "统计错误 " + bad.error)) << log;
}

TEST_F(MongoStore, FindPagesSortsAndProjects) {
  Fill(25);
  // The expected number also decides the expected state: more than 0 is found, 0 is absent.
  struct Case {
    std::int64_t start, limit;
    std::size_t want;
  };
  // A start of -1 turns paging off, so a limit of 5 still gives all 25. A limit of 0 means no
  // limit. Start 20 with limit 20 leaves the last 5, and start 30 lies behind the end.
  for (const Case c : {Case{-1, 5, 25}, Case{-1, 0, 25}, Case{0, 20, 20}, Case{20, 20, 5},
                       Case{0, 0, 25}, Case{30, 5, 0}}) {
    const auto r = db().Find(coll_, Value(), Value(), Value(), false, c.start, c.limit);
    EXPECT_EQ(r.state, c.want > 0 ? ReadState::kFound : ReadState::kAbsent) << r.error;
    EXPECT_EQ(r.docs.size(), c.want) << c.start << " " << c.limit;
  }

  // State 1 holds the odd n. Sorted downwards they run 23, 21, 19 and so on; start 1 skips 23 and
  // limit 2 takes 21 and 19.
  const auto sorted = db().Find(coll_, Value("{'state':1}"), Value("{'n':-1}"),
                                Value("{'n':1,'_id':0}"), false, 1, 2);
  ASSERT_EQ(sorted.docs.size(), 2u);
  EXPECT_EQ(sorted.docs[0], Value(Document{{"n", Value::Int32(21)}}));
  EXPECT_EQ(sorted.docs[1], Value(Document{{"n", Value::Int32(19)}}));

  // The true asks for a single document. Start and limit are then ignored: the result is n 24, the
  // first of the sort order, and not the sixth.
  const auto top = db().Find(coll_, Value(), Value("{'n':-1}"), Value(), true, 5, 5);
  ASSERT_EQ(top.docs.size(), 1u);
  EXPECT_EQ(top.docs[0]["n"], Value::Int32(24));

  // Single mode without a match still holds one empty document, so docs.size() does not tell
  // whether something was found; the state does.
  const auto none = db().Find(coll_, Value("{'n':99}"), Value(), Value(), true, -1, -1);
  ASSERT_TRUE(none.absent()) << none.error;
  ASSERT_EQ(none.docs.size(), 1u);
  EXPECT_EQ(none.docs[0], Value(Document{}));

  // n 3 is odd, hence state 1. The projection leaves n out although the query used it.
  const auto one = db().FindOneByField(coll_, Value("{'n':3}"), Value("{'state':1}"));
  EXPECT_TRUE(one.found()) << one.error;
  EXPECT_EQ(one.doc["state"], Value::Int32(1));
  EXPECT_FALSE(one.doc.has("n"));
  const auto missing = db().FindOneByField(coll_, Value("{'n':99}"), Value());
  EXPECT_TRUE(missing.absent()) << missing.error;
  EXPECT_EQ(missing.doc, Value(Document{}));
}

TEST_F(MongoStore, QueryTextIdsMatchObjectIds) {
  const auto ids = Fill(3);
  // In a text query a hex _id becomes an object id, the kind the store holds, so it matches.
  const auto by_text =
      db().Find(coll_, Value("{'_id':'" + ids[1] + "'}"), Value(), Value(), false, -1, -1);
  ASSERT_EQ(by_text.docs.size(), 1u);
  EXPECT_EQ(by_text.docs[0]["n"], Value::Int32(1));
  // The conversion reaches into $gt as well. Ids generated one after the other rise, so two of the
  // three documents follow ids[0].
  const auto after = db().Find(coll_, Value("{'_id':{'$gt':'" + ids[0] + "'}}"), Value("{'n':1}"),
                               Value(), false, -1, -1);
  ASSERT_EQ(after.docs.size(), 2u);
  EXPECT_EQ(after.docs[0]["n"], Value::Int32(1));
  // The same _id in a document query stays text and matches nothing.
  EXPECT_TRUE(db().FindOneByField(coll_, Value(Document{{"_id", Value(ids[1])}}), Value())
                  .doc.doc()
                  ->empty());
  // Text that is no valid id is no failure in a count; it just matches nothing.
  EXPECT_EQ(Count(Value("{'_id':'not an id'}")), 0);

  CaptureStderr();
  // An id list under $in is refused with an error. Passing it on as text would match nothing and
  // look like an honest empty result.
  const auto in_list = db().Find(coll_, Value("{'_id':{'$in':['" + ids[0] + "']}}"), Value(),
                                 Value(), false, -1, -1);
  const auto one_in_list =
      db().FindOneByField(coll_, Value("{'_id':{'$in':['" + ids[0] + "']}}"), Value());
  const std::string log = GetCapturedStderr();
  EXPECT_TRUE(in_list.failed());
  EXPECT_FALSE(in_list.error.empty());
  EXPECT_TRUE(in_list.docs.empty());
  EXPECT_TRUE(one_in_list.failed());
  EXPECT_FALSE(one_in_list.error.empty());
  EXPECT_EQ(one_in_list.doc, Value(Document{}));
  EXPECT_TRUE(Has(log, "_id operator $in")) << log;
}

TEST_F(MongoStore, DeleteNeverWidensARefusedQuery) {
  Fill(4);
  CaptureStderr();
  // None of these is a usable document. Were one of them read as an empty query, the delete would
  // take the whole collection; the count of 4 below proves that none was.
  for (const Value& refused :
       {Value("n=1"), Value(""), Value("[1]"), Value(5), Value(true), Value(common::DocPtr())}) {
    const store::WriteResult r = db().Del(coll_, refused);
    EXPECT_FALSE(r.ok) << common::KindName(refused.kind());
    EXPECT_FALSE(r.error.empty());
  }
  // This one is a document, so the refusal concerns its unknown operator and is logged with the
  // delete label.
  const store::WriteResult bad = db().Del(coll_, Value("{'$nosuchop':1}"));
  const std::string log = GetCapturedStderr();
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(Has(log, "删除错误 " + bad.error)) << log;
  EXPECT_EQ(Count(), 4);

  // In turn; each row counts what it removed. Matching nothing is no failure.
  struct Case {
    Value query;
    std::int64_t removed, left;
  };
  // From n 0 to 3 the first row removes 1 and the second nothing. The third removes 0 and 2, both
  // of state 0, and the last takes the remaining 3.
  for (const Case& c : {Case{Value("{'n':1}"), 1, 3}, Case{Value("{'n':99}"), 0, 3},
                        Case{Value(Document{{"state", Value(0)}}), 2, 1},
                        Case{Value(), 1, 0}}) {  // nothing is the empty query: every document
    const store::WriteResult r = db().Del(coll_, c.query);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.matched, c.removed) << common::FormatV(c.query);
    EXPECT_EQ(r.changed, c.removed) << common::FormatV(c.query);
    // reached() says that a document was hit, which is more than ok: a delete without a match is
    // ok but not reached.
    EXPECT_EQ(r.reached(), c.removed > 0);
    EXPECT_EQ(Count(), c.left);
  }
}

TEST_F(MongoStore, UpdateOneManyOrUpsert) {
  Fill(4);
  // In turn, on the same four documents; each row gives the counts of the store's reply.
  struct Case {
    const char *query, *update;
    bool upsert, multi;
    std::int64_t matched, changed, upserted, total;
  };
  // Two documents have state 0. Without multi only one is changed, with multi both. Repeating the
  // same update matches 2 but changes 0, which is why the counts are kept apart.
  for (const Case& c : {
           Case{"{'state':0}", "{'$set':{'tag':'one'}}", false, false, 1, 1, 0, 4},
           Case{"{'state':0}", "{'$set':{'tag':'all'}}", false, true, 2, 2, 0, 4},
           Case{"{'state':0}", "{'$set':{'tag':'all'}}", false, true, 2, 0, 0, 4},  // as it was
           Case{"{'n':99}", "{'$set':{'x':1}}", false, false, 0, 0, 0, 4},  // nothing matched
           Case{"{'n':99}", "{'$set':{'x':1}}", true, false, 0, 0, 1, 5},   // inserted
           Case{"{'n':99}", "{'$set':{'x':2}}", true, false, 1, 1, 0, 5},   // found this time
       }) {
    const store::WriteResult r =
        db().Update(coll_, Value(c.query), Value(c.update), c.upsert, c.multi);
    const std::string row = std::string(c.query) + " " + c.update;
    EXPECT_TRUE(r.ok) << row << ": " << r.error;
    EXPECT_EQ(r.matched, c.matched) << row;
    EXPECT_EQ(r.changed, c.changed) << row;
    EXPECT_EQ(r.upserted, c.upserted) << row;
    // An upsert that inserts has matched 0 but still counts as reached, through upserted.
    EXPECT_EQ(r.reached(), c.matched + c.upserted > 0) << row;
    EXPECT_EQ(Count(), c.total) << row;
  }
  EXPECT_EQ(Count(Value("{'tag':'all'}")), 2);
  // Numbers in text documents come out as doubles, hence 2.0 and not Int32(2).
  EXPECT_EQ(db().FindOneByField(coll_, Value("{'n':99}"), Value()).doc["x"], Value(2.0));

  CaptureStderr();
  const Value everything("{'$set':{'tag':'lost'}}");
  // In turn: a query that is no document, a number as query, an update text that breaks off, and
  // an update without operators. The third has the empty query, so its broken update alone keeps
  // every document from being touched.
  for (const store::WriteResult& r :
       {db().Update(coll_, Value("n=1"), everything, false, true),
        db().Update(coll_, Value(3), everything, false, true),
        db().Update(coll_, Value(), Value("{'$set':"), false, true),
        db().Update(coll_, Value("{'n':1}"), Value("{'tag':'plain'}"), false, false)}) {
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(r.matched + r.changed + r.upserted, 0);
  }
  const std::string log = GetCapturedStderr();
  EXPECT_TRUE(Has(log, "更新错误 ")) << log;
  EXPECT_EQ(Count(Value("{'tag':'lost'}")), 0);
}

TEST_F(MongoStore, UpdateByIdNeverInserts) {
  const auto ids = Fill(2);
  // A document with a number as id, for the row that updates by 42.
  ASSERT_TRUE(db().SaveByOriID(coll_, Value(Document{{"_id", Value(42)}})).ok);
  // Ids that match nothing are no failure: ok, matched 0, and nothing is inserted.
  struct Case {
    Value id;
    const char* update;
    std::int64_t matched, changed;
  };
  // A hex text is looked up as an object id and 42 as the number it is. "nonsense" and the fresh
  // id match nothing, and the fixed total of 3 below shows that nothing was added for them.
  for (const Case& c : {Case{Value(ids[0]), "{'$set':{'v':'a'}}", 1, 1},
                        Case{Value(ids[0]), "{'$set':{'v':'a'}}", 1, 0},  // as it was
                        Case{Value("nonsense"), "{'$set':{'v':'b'}}", 0, 0},
                        Case{Value(ObjectId::Generate().Hex()), "{'$set':{'v':1}}", 0, 0},
                        Case{Value(42), "{'$set':{'v':'num'}}", 1, 1}}) {
    const store::WriteResult r = db().UpdateById(coll_, c.id, Value(c.update));
    const std::string row = common::FormatV(c.id) + " " + c.update;
    EXPECT_TRUE(r.ok) << row << ": " << r.error;
    EXPECT_EQ(r.matched, c.matched) << row;
    EXPECT_EQ(r.changed, c.changed) << row;
    EXPECT_EQ(r.upserted, 0) << row;
  }
  EXPECT_EQ(db().FindById(coll_, ids[0], Value()).doc["v"], Value("a"));
  // The second document was never addressed and must have no v.
  EXPECT_EQ(db().FindById(coll_, ids[1], Value()).doc["v"], Value());
  EXPECT_EQ(Count(), 3);
  EXPECT_EQ(Count(Value("{'v':'b'}")), 0);
  EXPECT_EQ(Count(Value("{'_id':42,'v':'num'}")), 1);

  CaptureStderr();
  // A plain document without operators would replace the stored one, and 7 is no document; both
  // fail although the id exists.
  for (const store::WriteResult& r : {db().UpdateById(coll_, Value(ids[0]), Value("{'v':'plain'}")),
                                      db().UpdateById(coll_, Value(ids[0]), Value(7))}) {
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
  }
  const std::string log = GetCapturedStderr();
  EXPECT_TRUE(Has(log, "UpdateByIdError ")) << log;
}

TEST_F(MongoStore, UserUpdatesCarryTheirTime) {
  ASSERT_EQ(db().Save("user", Value("{'name':'u'}")).size(), 24u);
  ASSERT_EQ(db().Save("users", Value("{'name':'u'}")).size(), 24u);
  // Only the collection "user" gets the time. "users" is there to show that the whole name is
  // compared and not its beginning.
  for (const char* coll : {"user", "users"}) {
    // Kept in a variable, because Update adds the time to the caller's own document and the test
    // looks at it afterwards.
    Value update(Document{{"$set", Value(Document{{"role", Value("r")}})}});
    ASSERT_TRUE(db().Update(coll, Value("{'name':'u'}"), update, false, false).reached());
    const bool stamped = std::string(coll) == "user";
    EXPECT_EQ(update["$set"].has("auto_updatetime"), stamped) << coll;  // the caller's own
    const auto stored = db().FindOneByField(coll, Value("{'name':'u'}"), Value());
    EXPECT_EQ(stored.doc["role"], Value("r"));
    EXPECT_EQ(stored.doc["auto_updatetime"].is(Kind::Int64), stamped) << coll;
  }
  // This update has no $set of its own; UpdateById must add one to hold the time, beside the $inc.
  Value by_id(Document{{"$inc", Value(Document{{"n", Value(1)}})}});
  const auto user = db().FindOneByField("user", Value("{'name':'u'}"), Value());
  ASSERT_TRUE(db().UpdateById("user", user.doc["_id"], by_id).reached());
  EXPECT_TRUE(by_id["$set"].has("auto_updatetime"));
  // These collections are not named after the test, so it empties them itself.
  ASSERT_TRUE(db().Del("user", Value()).ok);
  ASSERT_TRUE(db().Del("users", Value()).ok);
}

TEST_F(MongoStore, ManyCallersShareFewSlots) {
  // Two slots for twelve threads, so most callers have to wait for a slot to be given back.
  MongodbSim two(addr_, 2, TestDb());
  ASSERT_FALSE(two.InitPool());
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 12; ++t) {
    // t is copied, as the loop changes it while the threads run. The rest is taken by reference,
    // which holds because all threads are joined before the test ends.
    callers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string id = two.Save(coll_, Value(Document{{"t", Value(t)}, {"i", Value(i)}}));
        // Each caller reads back its own document at once; a reply that went to the wrong caller
        // would show as a different i.
        if (id.empty() || two.FindById(coll_, id, Value()).doc["i"] != Value::Int32(i)) {
          ++failures;
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures.load(), 0);
  // Twelve callers with ten saves each, counted through the fixture's own handle.
  EXPECT_EQ(Count(), 120);
}

// With one slot, every way out of an operation must give the slot back, or the last call waits
// for ever.
TEST_F(MongoStore, SlotsComeBackOnEveryWayOut) {
  MongodbSim one(addr_, 1, TestDb());
  ASSERT_FALSE(one.InitPool());
  CaptureStderr();
  EXPECT_FALSE(one.Del(coll_, Value("oops")).ok);                                       // refused
  EXPECT_FALSE(one.Update(coll_, Value("{}"), Value("{'plain':1}"), false, false).ok);  // error
  EXPECT_TRUE(
      one.Find(coll_, Value("{'_id':{'$in':[]}}"), Value(), Value(), false, -1, -1).failed());
  // The largest unsigned 64-bit number does not fit the signed 64-bit integer of BSON, so the
  // document cannot be built and Save gives "".
  EXPECT_EQ(one.Save(coll_, Value(Document{{"u", Value::Uint64(~0ull)}})), "");  // fault
  EXPECT_TRUE(one.FindById(coll_, "abc", Value()).absent());
  GetCapturedStderr();
  // An Open by hand takes the only slot and Close returns it; without the Close the Save below
  // would find none.
  one.Open();
  one.Close();
  EXPECT_EQ(one.Save(coll_, Value("{}")).size(), 24u);
}

TEST_F(MongoStore, StoreDownAtStartFailsUntilItComesUpThenWorksWithoutRestart) {
  const std::string closed = storetest::ClosedLoopbackAddr();
  MongodbSim down(closed, 4, TestDb());
  CaptureStderr();
  // A store that does not answer is only logged. InitPool refuses bad settings, not a store that
  // is down.
  EXPECT_FALSE(down.InitPool());
  std::string log = GetCapturedStderr();
  // Connected() means that the handle is set up to connect, not that a server has answered.
  EXPECT_TRUE(down.Connected());
  EXPECT_TRUE(Has(log, "mgo init error: ")) << log;

  // Side by side: each waits for the server selection to give up.
  CaptureStderr();
  std::vector<std::function<void()>> ops = {
      [&] { EXPECT_EQ(down.Save(coll_, Value("{'a':1}")), ""); },
      [&] {
        const auto count = down.CountByErr(coll_, Value());
        EXPECT_TRUE(count.failed());
        EXPECT_EQ(count.count, 0);
        EXPECT_FALSE(count.error.empty());
      },
      [&] {
        const auto r = down.Update(coll_, Value("{}"), Value("{'$set':{'a':2}}"), true, true);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.error.empty());
      },
      [&] {
        const auto r = down.FindById(coll_, ObjectId::Generate().Hex(), Value());
        EXPECT_TRUE(r.failed());  // not absent: nothing was asked of the store
        EXPECT_FALSE(r.error.empty());
        EXPECT_EQ(r.doc, Value(Document{}));
      },
  };
  std::vector<std::thread> threads;
  for (auto& op : ops) threads.emplace_back(op);
  for (auto& t : threads) t.join();
  log = GetCapturedStderr();
  EXPECT_TRUE(Has(log, "SaveError ")) << log;

  // The store comes up at the address the handle points to.
  CutProxy up(addr_, std::stoi(closed.substr(closed.rfind(':') + 1)));
  ASSERT_EQ(up.addr(), closed);
  std::string id;
  // The driver may need a while to notice the store, so a failed save is tried again, with pauses
  // of up to 10 seconds in all (40 times 250 ms).
  for (int attempt = 0; attempt < 40 && id.empty(); ++attempt) {
    CaptureStderr();
    id = down.Save(coll_, Value("{'a':1}"));
    GetCapturedStderr();
    if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_EQ(id.size(), 24u);
  // IntAll is used because the 1 came from text and is stored as a double.
  EXPECT_EQ(common::IntAll(down.FindById(coll_, id, Value()).doc["a"]), 1);
}

TEST_F(MongoStore, StoreGoingDownGivesFailureValues) {
  CutProxy proxy(addr_);
  // Ten slots are more than the threads started below, so each call fails because of the lost
  // store and not for want of a slot.
  MongodbSim h(proxy.addr(), 10, TestDb());
  CaptureStderr();
  ASSERT_FALSE(h.InitPool());
  // The capture begun above runs on when this holds, since the message is built only on failure.
  // The log read at the end therefore covers all the operations.
  ASSERT_TRUE(h.Connected()) << GetCapturedStderr();
  const std::string id = h.Save(coll_, Value("{'a':1}"));
  ASSERT_EQ(id.size(), 24u);
  // Drops the connections already in the pool and closes the port, so both reusing an old
  // connection and opening a new one must fail.
  proxy.Cut();

  // Run side by side: each waits for the server selection timeout.
  std::vector<std::function<void()>> ops = {
      [&] { EXPECT_EQ(h.Save(coll_, Value("{'a':2}")), ""); },
      [&] {
        // Both ways of counting are tried, with a filter and over the whole collection.
        for (const auto& c :
             {h.CountByErr(coll_, Value("{'a':1}")), h.CountByErr(coll_, Value())}) {
          EXPECT_TRUE(c.failed());
          EXPECT_EQ(c.count, 0);
          EXPECT_FALSE(c.error.empty());
        }
      },
      [&] {
        for (const store::WriteResult& r :
             {h.SaveByOriID(coll_, Value("{'a':3}")), h.Del(coll_, Value("{'a':1}")),
              h.Update(coll_, Value("{'a':1}"), Value("{'$set':{'b':1}}"), false, false),
              h.UpdateById(coll_, Value(id), Value("{'$set':{'b':1}}"))}) {
          EXPECT_FALSE(r.ok);
          EXPECT_FALSE(r.error.empty());
          EXPECT_EQ(r.matched + r.changed + r.upserted, 0);
        }
      },
      // The document is there: a failed read must not say it is absent.
      [&] {
        const auto r = h.FindById(coll_, id, Value());
        EXPECT_TRUE(r.failed());
        EXPECT_FALSE(r.error.empty());
        EXPECT_EQ(r.doc, Value(Document{}));
      },
      [&] {
        const auto r = h.Find(coll_, Value(), Value(), Value(), false, -1, -1);
        EXPECT_TRUE(r.failed());
        EXPECT_FALSE(r.error.empty());
        EXPECT_TRUE(r.docs.empty());
      },
      [&] {
        const auto r = h.Find(coll_, Value(), Value(), Value(), true, -1, -1);
        EXPECT_TRUE(r.failed());
        EXPECT_TRUE(r.docs.empty());  // not the single mode's empty document
      },
      [&] {
        const auto r = h.FindOneByField(coll_, Value(), Value());
        EXPECT_TRUE(r.failed());
        EXPECT_FALSE(r.error.empty());
        EXPECT_EQ(r.doc, Value(Document{}));
      },
  };
  std::vector<std::thread> threads;
  for (auto& op : ops) threads.emplace_back(op);
  for (auto& t : threads) t.join();
  const std::string log = GetCapturedStderr();
  // One label for each kind of write and for the count, so a log tells which operation failed.
  for (const char* label : {"SaveError ", "SaveByOriIDError ", "统计错误 ", "删除错误 ",
                            "更新错误 ", "UpdateByIdError "}) {
    EXPECT_TRUE(Has(log, label)) << label << "\n" << log;
  }
}

// The test store has no login: a handle given both name and password must try one and fail;
// neither the password nor an address carrying one reaches the log.
TEST_F(MongoStore, LoginOnlyWithNameAndPasswordAndNeverLogged) {
  // In turn: name and password as arguments, both inside the address, and a name with an empty
  // password, which must count as no login.
  MongodbSim login(addr_, 1, TestDb(), "someone", "s3cret-pw");
  MongodbSim in_addr("someone:s3cret-pw@" + addr_, 1, TestDb());
  MongodbSim name_only(addr_, 1, TestDb(), "someone", "");
  CaptureStderr();
  EXPECT_FALSE(login.InitPool());
  EXPECT_FALSE(in_addr.InitPool());
  EXPECT_FALSE(name_only.InitPool());
  EXPECT_EQ(login.Save(coll_, Value("{'a':1}")), "");  // the login is refused
  // No login is tried without a password, so this handle works against a store that has none.
  EXPECT_NE(name_only.Save(coll_, Value("{'a':1}")), "");
  const std::string log = GetCapturedStderr();
  // Credentials inside the address leave the handle unconnected, while InitPool still reports no
  // refusal.
  EXPECT_FALSE(in_addr.Connected());
  EXPECT_TRUE(Has(log, "mgo init error: ")) << log;
  EXPECT_FALSE(Has(log, "s3cret")) << log;
}

TEST_F(MongoStore, PoolSizeBelowOneIsRefused) {
  // Zero and a negative size are both refused: with no slot to give out, each operation would wait
  // for one that never comes.
  for (const std::int64_t size : {0, -1}) {
    MongodbSim h(addr_, size, TestDb());
    const auto refused = h.InitPool();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(Has(*refused, "at least 1")) << *refused;
    EXPECT_FALSE(h.Connected());
    CaptureStderr();
    EXPECT_EQ(h.Save(coll_, Value("{}")), "");  // fails at once instead of waiting for ever
    const auto r = h.FindById(coll_, ObjectId::Generate().Hex(), Value());
    EXPECT_TRUE(r.failed());
    // The error must name the missing slots, not suggest that the store could not be reached.
    EXPECT_TRUE(Has(r.error, "no operation slots")) << r.error;
    GetCapturedStderr();
  }
}

TEST_F(MongoStore, StartUpOpensEveryHandle) {
  const std::string closed = storetest::ClosedLoopbackAddr();
  const std::string db = TestDb();
  // Only the size of edit_db varies, so the same settings serve for the good start and for the
  // refused one. oprd_db is deliberately a text in single quotes with its size as text, while the
  // others are plain objects.
  const auto config = [&](const std::string& edit_size) {
    return *common::ParseJson(R"({
      "mgodb": ")" + addr_ + R"(", "dbsize": 3, "dbname": ")" +
                              db + R"(",
      "uname": "someone", "upwd": "",
      "oprd_db": "{'addr':')" +
                              addr_ + R"(','dbsize':'2','dbname':')" + db + R"('}",
      "lua_db": {"addr": ")" + closed +
                              R"(", "dbsize": 1, "dbname": "x"},
      "python_db": {"addr": ")" +
                              addr_ + R"(", "dbsize": 1, "dbname": ")" + db + R"("},
      "edit_db": {"addr": ")" +
                              addr_ + R"(", "dbsize": )" + edit_size + R"(, "dbname": "e"},
      "vtmgo": {"vtaddr": ")" +
                              addr_ + R"(", "vtdbsize": 2, "vtdbname": ")" + db + R"(",
                "vtcollname1": "bidding", "vtcollname2": "bidding_back"},
      "vt_info_back": "vt_modify_log", "vt_pro_back": "vt_pro_log",
      "vt_pro": {"mgodb": ")" +
                              addr_ + R"(", "dbsize": 1, "dbname": "p", "coll": "projectset"},
      "entmgo": {"vtaddr": ")" +
                              closed + R"(", "vtdbsize": 1, "vtdbname": "ent"}
    })");
  };
  CaptureStderr();
  EXPECT_FALSE(store::InitMgoPool(config("1")));
  EXPECT_FALSE(store::InitVTMgo(config("1")));
  const std::string log = GetCapturedStderr();
  EXPECT_TRUE(store::Mgo.Connected()) << log;  // a name without a password logs in as nobody
  EXPECT_EQ(store::Mgo.Size, 3);
  EXPECT_EQ(store::Mgo.UserName, "someone");
  EXPECT_TRUE(store::OprdMgo.Connected());
  // Read from the text '2', so sizes given as text are turned into numbers.
  EXPECT_EQ(store::OprdMgo.Size, 2);
  EXPECT_TRUE(store::MgoS.Connected());  // down, but it will connect once the store answers
  EXPECT_TRUE(store::MgoPy.Connected());
  EXPECT_TRUE(store::MgoEdit.Connected());
  EXPECT_TRUE(store::VTMgo.Connected());
  EXPECT_TRUE(store::VtProMgo.Connected());
  EXPECT_TRUE(store::EntMgo.Connected());
  EXPECT_EQ(store::VtCollNameOne, "bidding");
  EXPECT_EQ(store::VtCollNameTwo, "bidding_back");
  EXPECT_EQ(store::VtRecord, "vt_modify_log");
  EXPECT_EQ(store::VtProRecord, "vt_pro_log");
  EXPECT_EQ(store::VtProColl, "projectset");
  // OprdMgo and Mgo point to the same database, so what one saves the other must count.
  EXPECT_EQ(store::OprdMgo.Save(coll_, Value("{'k':1}")).size(), 24u);
  EXPECT_EQ(store::Mgo.CountByErr(coll_, Value("{'k':1}")).count, 1);

  // With edit_db of size 0 the start is refused, and the message names both the handle and the
  // setting to correct.
  const auto refused = store::InitMgoPool(config("0"));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(Has(*refused, "MgoEdit")) << *refused;
  EXPECT_TRUE(Has(*refused, "\"edit_db.dbsize\"")) << *refused;
}

namespace {

// A FerretDB of this test alone (the stack's own binary) on a port of its own, with its own
// data, started, frozen and stopped at will.
class ThrowawayFerret {
 public:
  ThrowawayFerret() {
    port_ = storetest::FreeLoopbackPort();
    // Process id and first port make the directory this server's own. It keeps its name even when
    // Start moves on to another port.
    dir_ = std::filesystem::temp_directory_path() /
           ("storetest_ferret_" + std::to_string(::getpid()) + "_" + std::to_string(port_));
    std::filesystem::create_directories(dir_);
  }
  ~ThrowawayFerret() {
    child_.Stop();  // before its data directory goes
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Not copied: the destructor stops the child and removes the data, which must happen once.
  ThrowawayFerret(const ThrowawayFerret&) = delete;
  ThrowawayFerret& operator=(const ThrowawayFerret&) = delete;

  // Start may change the port, so the address must be asked for after it.
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Starts the server on a port of its own; "" when it is up, else why not. The port was free
  // when picked, but another suite may take it before the server binds it: then the child exits
  // and a fresh port is tried.
  std::string Start() {
    if (!std::filesystem::exists(Binary())) return "no FerretDB binary at " + Binary().string();
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) port_ = storetest::FreeLoopbackPort();
      if (Launch()) return "";
    }
    return "FerretDB did not come up on 5 ports in turn";
  }
  // Starts it again on the same port and data, where the clients of the test look for it.
  bool Restart() {
    // The port stays the same here, because a handle under test already points to it.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (Launch()) return true;
    }
    return false;
  }
  void Freeze() { child_.Freeze(); }
  void Thaw() { child_.Thaw(); }
  void Stop() { child_.Stop(); }

 private:
  // The stack's own binary (scripts/stack env), else the one this checkout builds.
  static std::filesystem::path Binary() {
    // A variable that is set but empty counts as not set.
    if (const char* bin = std::getenv("BO_FERRETDB_BIN"); bin && *bin) return bin;
    return std::filesystem::path(BO_REPO_DIR) / "tools/ferretdb/bin/ferretdb-bo";
  }

  bool Launch() {
    if (!child_.Spawn({Binary().string(), "-listen-addr", addr(), "-data-dir", dir_.string()},
                      true)) {
      return false;
    }
    if (AwaitOwnServer()) return true;
    // A child that runs but never answered as expected is stopped, so the next attempt does not
    // compete with it for port and data.
    child_.Stop();
    return false;
  }

  // Ready when the server on the port answers with this child's pid: a ping alone could be
  // answered by some other server that holds the port. A fresh client each time, as a failed
  // one cools down. A loaded machine may take a while to start it.
  bool AwaitOwnServer() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // Ends the wait at once instead of using up the 30 seconds.
      if (child_.Exited()) return false;  // it could not bind the port
      mongoc_client_t* c = mongoc_client_new(
          ("mongodb://" + addr() + "/?serverSelectionTimeoutMS=200&connectTimeoutMS=200").c_str());
      bson_t* command = BCON_NEW("serverStatus", BCON_INT32(1));
      bson_t reply;
      const bool answered =
          mongoc_client_command_simple(c, "admin", command, nullptr, &reply, nullptr);
      bson_iter_t it;
      // The pid may come as a 32-bit or a 64-bit integer; both are accepted and compared as 64
      // bits.
      const bool own = answered && bson_iter_init_find(&it, &reply, "pid") &&
                       (BSON_ITER_HOLDS_INT32(&it) || BSON_ITER_HOLDS_INT64(&it)) &&
                       bson_iter_as_int64(&it) == child_.pid();
      // The driver sets up the reply even when the command fails, so it is destroyed in either
      // case.
      bson_destroy(&reply);
      bson_destroy(command);
      mongoc_client_destroy(c);
      if (own) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  int port_ = 0;
  storetest::TestChild child_;
  std::filesystem::path dir_;
};

// Runs the call on a thread of its own and tells whether it ended in time. A late call is not
// abandoned: it refers to locals of the test, so it is waited for before false is returned.
template <class F>
bool ReturnsWithin(std::chrono::milliseconds bound, F call) {
  auto done = std::async(std::launch::async, std::move(call));
  const bool in_time = done.wait_for(bound) == std::future_status::ready;
  if (!in_time) done.wait();
  return in_time;
}

// Saves until one succeeds (the store is back), at most for a few seconds.
std::string SaveOnceBack(const MongodbSim& h, const std::string& coll) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    const std::string id = h.Save(coll, Value("{'a':1}"));
    if (!id.empty()) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return "";
}

TEST_F(MongoStore, FrozenOrStoppedStoreFailsWithinTheLimitsAndTheHandleRecovers) {
  using namespace std::chrono_literals;
  ThrowawayFerret server;
  const std::string not_started = server.Start();
  // A missing binary fails this test and does not skip it.
  ASSERT_EQ(not_started, "") << "no FerretDB of this test's own";
  MongodbSim h(server.addr(), 4, TestDb());
  CaptureStderr();
  {
    // The short limits apply only inside this block; the handle has to be set up before they end.
    const storetest::LimitsFor limits({300ms, 600ms});  // taken by InitPool
    ASSERT_FALSE(h.InitPool());
  }
  const std::string first = h.Save(coll_, Value("{'a':1}"));
  ASSERT_EQ(first.size(), 24u) << GetCapturedStderr();
  GetCapturedStderr();

  // Frozen: every kind of call comes back with its failure value, side by side.
  server.Freeze();
  // Run twice, first against the frozen server and then against the stopped one. It starts nine
  // calls on a handle with four slots, so some also have to wait for a slot.
  const auto all_fail = [&] {
    std::vector<std::future<void>> calls;
    calls.push_back(
        std::async(std::launch::async, [&] { EXPECT_EQ(h.Save(coll_, Value("{'a':2}")), ""); }));
    calls.push_back(std::async(std::launch::async, [&] {
      const auto r = h.Update(coll_, Value("{'a':1}"), Value("{'$set':{'b':1}}"), false, true);
      EXPECT_FALSE(r.ok);
      EXPECT_FALSE(r.error.empty());
    }));
    calls.push_back(std::async(std::launch::async, [&] {
      const auto r = h.CountByErr(coll_, Value("{'a':1}"));
      EXPECT_TRUE(r.failed());
      EXPECT_FALSE(r.error.empty());
    }));
    // The store holds a document: failed, not empty.
    calls.push_back(std::async(std::launch::async, [&] {
      const auto r = h.Find(coll_, Value(), Value(), Value(), false, -1, -1);
      EXPECT_TRUE(r.failed());
      EXPECT_FALSE(r.error.empty());
      EXPECT_TRUE(r.docs.empty());
    }));
    calls.push_back(std::async(std::launch::async, [&] {
      // This id was saved before the freeze, so absent would be a wrong answer; only failed is
      // right.
      const auto r = h.FindById(coll_, first, Value());
      EXPECT_TRUE(r.failed());
      EXPECT_FALSE(r.error.empty());
    }));
    // More callers than slots: those without one wait at most the reply limit for it.
    for (int i = 0; i < 4; ++i) {
      calls.push_back(std::async(std::launch::async, [&] {
        const auto r = h.Del(coll_, Value("{'a':3}"));
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.error.empty());
      }));
    }
    // Waits for each call in turn and passes on an exception thrown in one.
    for (auto& c : calls) c.get();
  };
  CaptureStderr();
  // Far above the limits of 300 and 600 ms, so a loaded machine passes but a call that hangs does
  // not.
  EXPECT_TRUE(ReturnsWithin(10s, all_fail));
  server.Thaw();
  // Requests sent during the freeze may still be carried out after the thaw. The checks at the end
  // therefore look up single ids and do not count documents.
  const std::string after_freeze = SaveOnceBack(h, coll_);
  ASSERT_EQ(after_freeze.size(), 24u);

  // Stopped, then started again on the same port and data.
  server.Stop();
  // Now the port refuses connections, where the frozen server accepted them without replying; the
  // failure values must be the same.
  EXPECT_TRUE(ReturnsWithin(10s, all_fail));
  ASSERT_TRUE(server.Restart());
  const std::string after_restart = SaveOnceBack(h, coll_);
  ASSERT_EQ(after_restart.size(), 24u);
  GetCapturedStderr();
  // Saved before the stop, so finding it also shows that the restarted server uses the same data.
  EXPECT_EQ(common::IntAll(h.FindById(coll_, after_freeze, Value()).doc["a"]), 1);
  EXPECT_EQ(common::IntAll(h.FindById(coll_, after_restart, Value()).doc["a"]), 1);
}

}  // namespace
