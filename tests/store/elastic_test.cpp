// The search-index layer against the stack's OpenSearch (BO_ES), and against a closed port and
// a fake node for the failure paths.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "loopback.hpp"
#include "store/elastic_index.hpp"
#include "store/timeouts.hpp"
#include "store_limits.hpp"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

using common::Document;
using common::Value;

std::string EsUrl() {
  const char* v = std::getenv("BO_ES");
  return v ? v : "";
}

Value Json(const char* text) {
  return *common::ParseJson(text);
}

// The count, or -1 when counting failed.
std::int64_t N(const store::Read<std::int64_t>& count) {
  return count.found() ? count.value : -1;
}

// Admin requests of the tests go through a client of their own. Seeding thousands of entries
// with a refresh can take far longer than a request of the system on a loaded machine.
store::EsClientPtr Admin() {
  store::EsClientOptions o;
  o.urls = {EsUrl()};
  o.reply_timeout = std::chrono::minutes(2);
  auto [client, error] = store::EsClient::Make(o);
  if (!client) ADD_FAILURE() << error;
  return std::move(client);
}

// An index of its own per test, removed at the end. Documents: {"id", "title", "kind"}.
class TestIndex {
 public:
  TestIndex(const std::string& suffix, const std::vector<std::string>& docs)
      : name_(fmt::format("storetest_es_{}_{}", getpid(), suffix)), admin_(Admin()) {
    if (!admin_) return;
    admin_->Perform("DELETE", "/" + name_);
    const auto made =
        admin_->Perform("PUT", "/" + name_,
                        R"({"settings":{"number_of_replicas":0},"mappings":{"properties":{
            "id":{"type":"keyword"},"title":{"type":"text"},"kind":{"type":"keyword"},
            "n":{"type":"integer"}}}})");
    EXPECT_TRUE(made.ok()) << made.error;
    std::string bulk;
    for (const auto& doc : docs) {
      const Value v = Json(doc.c_str());
      bulk += fmt::format(R"({{"index":{{"_id":"{}"}}}})", v["id"].str()) + "\n" + doc + "\n";
    }
    if (bulk.empty()) return;
    const auto r = admin_->Perform("POST", "/" + name_ + "/_bulk?refresh=true", bulk);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(common::ParseJson(r.body).value_or(Value())["errors"], Value(false));
  }
  ~TestIndex() {
    if (admin_) admin_->Perform("DELETE", "/" + name_);
  }
  const std::string& name() const { return name_; }
  void Refresh() const { admin_->Perform("POST", "/" + name_ + "/_refresh"); }

 private:
  std::string name_;
  store::EsClientPtr admin_;
};

std::vector<std::string> SixDocs() {
  return {
      R"({"id":"1","title":"alpha beta","kind":"a"})",  R"({"id":"2","title":"gamma","kind":"a"})",
      R"({"id":"3","title":"alpha gamma","kind":"a"})", R"({"id":"4","title":"delta","kind":"b"})",
      R"({"id":"5","title":"epsilon","kind":"b"})",     R"({"id":"6","title":"zeta","kind":"c"})",
  };
}

class ElasticStore : public testing::Test {
 protected:
  void SetUp() override {
    if (EsUrl().empty()) GTEST_SKIP() << "BO_ES is not set (scripts/stack env)";
  }
  // A pool on the stack's cluster; the basic-authentication login is ignored there.
  static void Init(store::Elastic& es, int size, const std::string& url = EsUrl()) {
    es.S_esurl = url;
    es.I_size = size;
    es.Username = "bo";
    es.Password = "pool-s3cret";
    es.InitElasticSize();
  }
};

TEST_F(ElasticStore, GetRefusesFiveThousandHitsAndDecodesFewer) {
  std::vector<std::string> docs;
  for (int i = 0; i < 5000; ++i) docs.push_back(fmt::format(R"({{"id":"{}","n":{}}})", i, i));
  const TestIndex index("big", docs);
  store::Elastic es;
  {
    // Reading 5,000 entries back is what is tested here, not how fast a loaded machine does it.
    const storetest::LimitsFor limits({store::Timeouts().connect, std::chrono::minutes(2)});
    Init(es, 2);
  }

  CaptureStderr();
  const auto all = es.Get(index.name(), R"({"query":{"match_all":{}},"size":5000})");
  const std::string log = GetCapturedStderr();
  // Too many to give is no answer: neither the hits nor "none".
  EXPECT_TRUE(all.failed());
  EXPECT_TRUE(all.value.empty());
  EXPECT_EQ(all.error, "elastic: too many hits (5000)");
  EXPECT_NE(log.find("查询结果太多，查询到： 5000 条"), std::string::npos) << log;

  const auto fewer = es.Get(index.name(), R"({"query":{"match_all":{}},"size":4999,"sort":["n"]})");
  ASSERT_TRUE(fewer.found()) << fewer.error;
  ASSERT_EQ(fewer.value.size(), 4999u);
  EXPECT_EQ(fewer.value.at(4998).at("n"), Value(4998.0));
}

TEST_F(ElasticStore, GetDecodesSourcesAndHighlights) {
  const TestIndex index("get", SixDocs());
  store::Elastic es;
  Init(es, 2);

  const auto lit = es.Get(index.name(), R"({"query":{"match":{"title":"alpha"}},
      "highlight":{"fields":{"title":{}}},"sort":["id"]})");
  ASSERT_TRUE(lit.found()) << lit.error;
  ASSERT_EQ(lit.value.size(), 2u);
  EXPECT_EQ(lit.value.at(0).at("id"), Value("1"));
  EXPECT_EQ(lit.value.at(0).at("highlight"), Json(R"({"title":["<em>alpha</em> beta"]})"));
  EXPECT_EQ(lit.value.at(1).at("highlight"), Json(R"({"title":["<em>alpha</em> gamma"]})"));

  const auto plain = es.Get(index.name(), R"({"query":{"term":{"kind":"b"}},"sort":["id"]})");
  ASSERT_TRUE(plain.found()) << plain.error;
  ASSERT_EQ(plain.value.size(), 2u);
  EXPECT_EQ(plain.value.at(1), Json(R"({"id":"5","title":"epsilon","kind":"b"})").as_doc());
  EXPECT_FALSE(plain.value.at(0).contains("highlight"));

  // Hits without a source keep their place as empty documents.
  const auto bare = es.Get(index.name(), R"({"query":{"term":{"kind":"a"}},"_source":false})");
  ASSERT_TRUE(bare.found()) << bare.error;
  ASSERT_EQ(bare.value.size(), 3u);
  for (const auto& d : bare.value) EXPECT_TRUE(d.empty());
}

TEST_F(ElasticStore, GetTellsAFailedSearchFromAnEmptyOne) {
  const TestIndex index("absent", SixDocs());
  store::Elastic es;
  Init(es, 2);
  using State = store::ReadState;
  const struct {
    std::string index;
    const char* body;
    State state;
    std::size_t hits;
  } cases[] = {
      {index.name(), R"({"query":{"term":{"kind":"c"}}})", State::kFound, 1},
      {index.name(), R"({"query":{"term":{"kind":"none"}}})", State::kAbsent, 0},
      {index.name(), R"({"size":0})", State::kAbsent, 0},
      {index.name(), R"({"query":{"match_all":{}})", State::kFailed, 0},  // malformed body
      {index.name(), R"({"query":{"no_such_query":{}}})", State::kFailed, 0},
      {index.name() + "_missing", R"({"query":{"match_all":{}}})", State::kFailed, 0},
  };
  for (const auto& c : cases) {
    CaptureStderr();
    const auto docs = es.Get(c.index, c.body);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(docs.state, c.state) << c.body;
    EXPECT_EQ(docs.value.size(), c.hits) << c.body;
    if (docs.failed()) {
      EXPECT_TRUE(docs.error.starts_with("elastic: Error")) << docs.error;
      EXPECT_NE(log.find("从ES查询出错 elastic: Error"), std::string::npos) << log;
    } else {
      EXPECT_EQ(docs.error, "") << c.body;
    }
  }
}

TEST_F(ElasticStore, Count) {
  const TestIndex index("count", SixDocs());
  store::Elastic es;
  Init(es, 2);
  // A count of none is found too; only a failure is not.
  const struct {
    std::string index;
    Value query;
    std::int64_t count;  // -1: the count failed
  } cases[] = {
      {index.name(), Value(), 6},
      {index.name(), Json(R"({"term":{"kind":"a"}})"), 3},
      {index.name(),
       Json(R"({"bool":{"must":[{"term":{"kind":"a"}},{"match":{"title":"alpha"}}]}})"), 2},
      {index.name(), Json(R"({"term":{"kind":"z"}})"), 0},
      {index.name() + "_missing", Value(), -1},
      {index.name(), Value("kind:a"), -1},  // not a query object
  };
  CaptureStderr();
  for (const auto& c : cases) {
    const auto count = es.Count(c.index, "bidding", c.query);
    EXPECT_EQ(N(count), c.count) << c.index << " " << common::FormatV(c.query);
    EXPECT_FALSE(count.absent());
    EXPECT_EQ(count.error.empty(), c.count >= 0) << count.error;
  }
  const std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("统计出错 elastic: Error 404"), std::string::npos) << log;
  EXPECT_NE(log.find("统计出错 elastic: the query is not a query object"), std::string::npos)
      << log;
}

TEST_F(ElasticStore, DelByQueryTextAndByObject) {
  const TestIndex index("del", SixDocs());
  store::Elastic es;
  Init(es, 2);

  // In order: each row sees the deletions of the rows before it. Neither text nor a query object
  // sends nothing and deletes nothing.
  const struct {
    std::string index;
    Value query;
    std::int64_t deleted;  // -1: the deletion failed
    std::int64_t left;     // entries in the index afterwards
  } cases[] = {
      {index.name(), Value("id:2"), 1, 5},
      {index.name(), Value("id:2"), 0, 5},
      {index.name(), Json(R"({"bool":{"must":[{"term":{"kind":"b"}}]}})"), 2, 3},
      {index.name(), Json(R"({"term":{"kind":"none"}})"), 0, 3},
      {index.name(), Value(5), 0, 3},
      {index.name(), Value(), 0, 3},
      {index.name(), Value("id:("), -1, 3},
      {index.name() + "_missing", Value("id:1"), -1, 3},
  };
  CaptureStderr();
  for (const auto& c : cases) {
    const store::WriteResult r = es.Del(c.index, "bidding", c.query);
    const std::string what = c.index + " " + common::FormatV(c.query);
    EXPECT_EQ(r.ok, c.deleted >= 0) << what;
    EXPECT_EQ(r.ok ? r.matched : -1, c.deleted) << what;
    EXPECT_EQ(r.changed, r.matched) << what;
    EXPECT_EQ(r.error.empty(), r.ok) << what << r.error;
    index.Refresh();
    EXPECT_EQ(N(es.Count(index.name(), "bidding")), c.left) << what;
  }
  const std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("删除索引出错: elastic: Error 400"), std::string::npos) << log;
  EXPECT_NE(log.find("删除索引出错: elastic: Error 404"), std::string::npos) << log;
}

TEST_F(ElasticStore, DelById) {
  const TestIndex index("delid", SixDocs());
  store::Elastic es;
  Init(es, 2);
  const auto first = es.DelById(index.name(), "4");
  EXPECT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.matched, 1);
  EXPECT_EQ(first.changed, 1);
  index.Refresh();
  EXPECT_EQ(N(es.Count(index.name(), "bidding")), 5);

  // An entry that is not there deletes nothing, and that is no failure of the index; nor is an
  // index that does not exist, which holds no entry to delete.
  for (const std::string& name : {index.name(), index.name() + "_missing"}) {
    CaptureStderr();
    const auto again = es.DelById(name, "4");
    const std::string log = GetCapturedStderr();
    EXPECT_TRUE(again.ok) << name << ": " << again.error;
    EXPECT_EQ(again.matched, 0) << name;
    EXPECT_EQ(again.changed, 0) << name;
    EXPECT_EQ(log.find("更新检索出错"), std::string::npos) << log;
  }
}

TEST_F(ElasticStore, WritesThroughATakenClientWithRefresh) {
  const TestIndex index("write", SixDocs());
  store::Elastic es;
  Init(es, 1);
  {
    store::Elastic::Lease client = es.Take();
    ASSERT_TRUE(client);
    const auto updated =
        client->UpdateDoc(index.name(), "6", Json(R"({"title":"eta","n":7})"), true);
    EXPECT_TRUE(updated.ok()) << updated.error;
    const auto removed = client->DeleteDoc(index.name(), "5", true);
    EXPECT_TRUE(removed.ok()) << removed.error;
    EXPECT_FALSE(client->DeleteDoc(index.name(), "5", true).ok());
    EXPECT_FALSE(client->UpdateDoc(index.name(), "99", Json(R"({"n":1})"), true).ok());
  }
  // The lease handed its client back: the pool of one serves the next operation at once.
  EXPECT_EQ(es.Pooled(), 1u);
  const auto six = es.Get(index.name(), R"({"query":{"term":{"id":"6"}}})");
  ASSERT_TRUE(six.found() && six.value.size() == 1);
  EXPECT_EQ(six.value.at(0), Json(R"({"id":"6","title":"eta","kind":"c","n":7})").as_doc());
  EXPECT_EQ(N(es.Count(index.name(), "bidding")), 5);
}

// Both pooled clients busy: an operation waits 4 seconds, then gets an emergency client; within
// 12 seconds of that no operation gets one. Each kind of operation runs on a pool of its own, side
// by side, since an absent client handed back to a shared pool would be replaced for the next.
TEST_F(ElasticStore, EmergencyClientsWithAPoolOfTwo) {
  const TestIndex index("emergency", SixDocs());
  const std::string all = R"({"query":{"match_all":{}}})";
  const struct {
    const char* kind;
    std::function<bool(store::Elastic&)> fails;  // true when the operation told its failure
  } cases[] = {
      {"Get", [&](store::Elastic& es) { return es.Get(index.name(), all).failed(); }},
      {"Count", [&](store::Elastic& es) { return es.Count(index.name(), "t").failed(); }},
      {"Del", [&](store::Elastic& es) { return !es.Del(index.name(), "t", Value("id:1")).ok; }},
      {"DelById", [&](store::Elastic& es) { return !es.DelById(index.name(), "1").ok; }},
  };
  CaptureStderr();
  std::vector<std::future<void>> runs;
  for (const auto& c : cases) {
    runs.push_back(std::async(std::launch::async, [&] {
      store::Elastic es;
      Init(es, 2);
      std::vector<store::EsClientPtr> held;
      held.push_back(es.GetEsConn());
      held.push_back(es.GetEsConn());
      const auto docs = es.Get(index.name(), all);
      EXPECT_TRUE(docs.found() && docs.value.size() == 6) << c.kind;
      // The emergency client and the two made in the background: hold them all.
      for (int i = 0; i < 3; ++i) held.push_back(es.GetEsConn());
      for (const auto& h : held) EXPECT_TRUE(h) << c.kind;
      EXPECT_EQ(es.Pooled(), 0u) << c.kind;
      EXPECT_TRUE(c.fails(es)) << c.kind;
      // Handing back five clients never grows the pool beyond its size.
      for (auto& h : held) es.DestoryEsConn(std::move(h));
      EXPECT_EQ(es.Pooled(), 2u) << c.kind;
    }));
  }
  for (auto& r : runs) r.get();
  const std::string log = GetCapturedStderr();
  std::size_t emergencies = 0;
  for (auto at = log.find("add client.. 0"); at != std::string::npos;
       at = log.find("add client.. 0", at + 1)) {
    ++emergencies;
  }
  EXPECT_EQ(emergencies, 4u) << log;
  store::Elastic es;
  Init(es, 1);
  EXPECT_EQ(N(es.Count(index.name(), "t")), 6);  // the refused Del deleted nothing
}

TEST_F(ElasticStore, ManyThreadsShareASmallPool) {
  const TestIndex index("shared", SixDocs());
  store::Elastic es;
  Init(es, 3);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        const auto docs = es.Get(index.name(), R"({"query":{"term":{"kind":"a"}}})");
        const bool ok = (t + i) % 2
                            ? docs.found() && docs.value.size() == 3
                            : N(es.Count(index.name(), "t", Json(R"({"term":{"kind":"b"}})"))) == 2;
        if (ok) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8 * 15);
  EXPECT_EQ(es.Pooled(), 3u);
}

TEST_F(ElasticStore, StoppedClientIsReplacedWhenTaken) {
  store::Elastic es;
  Init(es, 1);
  store::EsClientPtr client = es.GetEsConn();
  ASSERT_TRUE(client);
  client->Stop();
  EXPECT_FALSE(client->Perform("GET", "/").ok());
  es.DestoryEsConn(std::move(client));

  CaptureStderr();
  client = es.GetEsConn();
  const std::string log = GetCapturedStderr();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->IsRunning());
  EXPECT_TRUE(client->Perform("GET", "/").ok());
  EXPECT_NE(log.find("new esclient. 0"), std::string::npos) << log;
}

TEST_F(ElasticStore, DownClusterGivesFailureValues) {
  store::Elastic es;
  CaptureStderr();
  Init(es, 2, "http://" + storetest::ClosedLoopbackAddr());
  EXPECT_EQ(es.Pooled(), 2u);  // absent clients, replaced when taken

  // No client could be made: every operation tells its failure, none reads as "nothing".
  const auto docs = es.Get("bidding", R"({"query":{"match_all":{}}})");
  EXPECT_TRUE(docs.failed());
  EXPECT_EQ(docs.error, "elastic: no client came free");
  EXPECT_TRUE(es.Count("bidding", "t").failed());
  EXPECT_FALSE(es.Del("bidding", "t", Value("id:1")).ok);
  EXPECT_FALSE(es.DelById("bidding", "1").ok);
  EXPECT_EQ(es.GetEsConn(), nullptr);
  const std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("es init: 2 of 2 clients not made"), std::string::npos) << log;
  EXPECT_NE(log.find("new esclient."), std::string::npos) << log;
  EXPECT_EQ(log.find("pool-s3cret"), std::string::npos) << log;
}

// A node that answers the health check and then drops every other request unanswered; it
// records the requests and their Authorization headers.
class DroppingNode {
 public:
  DroppingNode() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DroppingNode() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      if (head.starts_with("HEAD ")) {
        const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!write(conn, ok.data(), ok.size());
      } else {
        std::lock_guard lock(mu_);
        requests_.push_back(head);
      }
      close(conn);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

TEST(ElasticNode, RetriesOnlyOnStartupClientsAndNeverLogsTheLogin) {
  const struct {
    int retries;
    std::size_t attempts;
  } cases[] = {{2, 3}, {0, 1}};
  for (const auto& c : cases) {
    DroppingNode node;
    store::EsClientOptions o;
    o.urls = {node.url()};
    o.username = "bo";
    o.password = "node-s3cret";
    o.retries = c.retries;
    auto [client, error] = store::EsClient::Make(o);
    ASSERT_TRUE(client) << error;
    const auto r = client->Perform("POST", "/bidding/_search", "{}");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error.find("s3cret"), std::string::npos) << r.error;
    const auto requests = node.requests();
    ASSERT_EQ(requests.size(), c.attempts) << c.retries;
    for (const auto& head : requests) {
      EXPECT_TRUE(head.starts_with("POST /bidding/_search ")) << head;
      EXPECT_NE(head.find("Authorization: Basic Ym86bm9kZS1zM2NyZXQ="), std::string::npos) << head;
    }
  }

  // The pool's start-up clients carry the retries; a failed search is failed, not absent.
  DroppingNode node;
  store::Elastic es;
  es.S_esurl = node.url();
  es.I_size = 1;
  es.Username = "bo";
  es.Password = "node-s3cret";
  CaptureStderr();
  es.InitElasticSize();
  EXPECT_TRUE(es.Get("bidding", "{}").failed());
  const std::string log = GetCapturedStderr();
  EXPECT_EQ(node.requests().size(), 3u);
  EXPECT_NE(log.find("从ES查询出错"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_EQ(log.find("Ym86bm9kZS1zM2NyZXQ="), std::string::npos) << log;
}

}  // namespace
