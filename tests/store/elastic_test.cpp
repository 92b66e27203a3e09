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
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
  EXPECT_NE(log.find("查询结果太多，查询到： 5000 条"), std::string::npos) << log;

  const auto fewer = es.Get(index.name(), R"({"query":{"match_all":{}},"size":4999,"sort":["n"]})");
  ASSERT_TRUE(fewer.has_value());
  ASSERT_EQ(fewer->size(), 4999u);
  EXPECT_EQ(fewer->at(4998).at("n"), Value(4998.0));
}

TEST_F(ElasticStore, GetDecodesSourcesAndHighlights) {
  const TestIndex index("get", SixDocs());
  store::Elastic es;
  Init(es, 2);

  const auto lit = es.Get(index.name(), R"({"query":{"match":{"title":"alpha"}},
      "highlight":{"fields":{"title":{}}},"sort":["id"]})");
  ASSERT_TRUE(lit.has_value());
  ASSERT_EQ(lit->size(), 2u);
  EXPECT_EQ(lit->at(0).at("id"), Value("1"));
  EXPECT_EQ(lit->at(0).at("highlight"), Json(R"({"title":["<em>alpha</em> beta"]})"));
  EXPECT_EQ(lit->at(1).at("highlight"), Json(R"({"title":["<em>alpha</em> gamma"]})"));

  const auto plain = es.Get(index.name(), R"({"query":{"term":{"kind":"b"}},"sort":["id"]})");
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->size(), 2u);
  EXPECT_EQ(plain->at(1), Json(R"({"id":"5","title":"epsilon","kind":"b"})").as_doc());
  EXPECT_FALSE(plain->at(0).contains("highlight"));

  // Hits without a source keep their place as empty documents.
  const auto bare = es.Get(index.name(), R"({"query":{"term":{"kind":"a"}},"_source":false})");
  ASSERT_TRUE(bare.has_value());
  ASSERT_EQ(bare->size(), 3u);
  for (const auto& d : *bare) EXPECT_TRUE(d.empty());
}

TEST_F(ElasticStore, GetTellsAFailedSearchFromAnEmptyOne) {
  const TestIndex index("absent", SixDocs());
  store::Elastic es;
  Init(es, 2);
  const struct {
    std::string index;
    const char* body;
    bool list;  // a list (possibly empty) rather than nothing
  } cases[] = {
      {index.name(), R"({"query":{"term":{"kind":"none"}}})", true},
      {index.name(), R"({"size":0})", true},
      {index.name(), R"({"query":{"match_all":{}})", false},  // malformed body
      {index.name(), R"({"query":{"no_such_query":{}}})", false},
      {index.name() + "_missing", R"({"query":{"match_all":{}}})", false},
  };
  for (const auto& c : cases) {
    CaptureStderr();
    const auto docs = es.Get(c.index, c.body);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(docs.has_value(), c.list) << c.body;
    if (docs) {
      EXPECT_TRUE(docs->empty()) << c.body;
    } else {
      EXPECT_NE(log.find("从ES查询出错 elastic: Error"), std::string::npos) << log;
    }
  }
}

TEST_F(ElasticStore, Count) {
  const TestIndex index("count", SixDocs());
  store::Elastic es;
  Init(es, 2);
  EXPECT_EQ(es.Count(index.name(), "bidding"), 6);
  EXPECT_EQ(es.Count(index.name(), "bidding", Json(R"({"term":{"kind":"a"}})")), 3);
  EXPECT_EQ(
      es.Count(index.name(), "bidding",
               Json(R"({"bool":{"must":[{"term":{"kind":"a"}},{"match":{"title":"alpha"}}]}})")),
      2);
  CaptureStderr();
  EXPECT_EQ(es.Count(index.name() + "_missing", "bidding"), 0);
  EXPECT_EQ(es.Count(index.name(), "bidding", Value("kind:a")), 0);  // not a query object
  // TryCount tells the failures from a count of none.
  EXPECT_EQ(es.TryCount(index.name(), "bidding", Json(R"({"term":{"kind":"z"}})")), 0);
  EXPECT_EQ(es.TryCount(index.name() + "_missing", "bidding"), std::nullopt);
  EXPECT_EQ(es.TryCount(index.name(), "bidding", Value("kind:a")), std::nullopt);
  const std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("统计出错 elastic: Error 404"), std::string::npos) << log;
}

TEST_F(ElasticStore, DelByQueryTextAndByObject) {
  const TestIndex index("del", SixDocs());
  store::Elastic es;
  Init(es, 2);

  EXPECT_TRUE(es.Del(index.name(), "bidding", Value("id:2")));
  index.Refresh();
  EXPECT_EQ(es.Count(index.name(), "bidding"), 5);
  EXPECT_EQ(es.Count(index.name(), "bidding", Json(R"({"term":{"id":"2"}})")), 0);

  EXPECT_TRUE(
      es.Del(index.name(), "bidding", Json(R"({"bool":{"must":[{"term":{"kind":"b"}}]}})")));
  index.Refresh();
  EXPECT_EQ(es.Count(index.name(), "bidding"), 3);

  // Neither text nor a query object: nothing is sent, and nothing is deleted.
  EXPECT_TRUE(es.Del(index.name(), "bidding", Value(5)));
  EXPECT_TRUE(es.Del(index.name(), "bidding", Value()));
  index.Refresh();
  EXPECT_EQ(es.Count(index.name(), "bidding"), 3);

  CaptureStderr();
  EXPECT_FALSE(es.Del(index.name(), "bidding", Value("id:(")));
  const std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("删除索引出错: elastic: Error 400"), std::string::npos) << log;
}

TEST_F(ElasticStore, DelById) {
  const TestIndex index("delid", SixDocs());
  store::Elastic es;
  Init(es, 2);
  EXPECT_TRUE(es.DelById(index.name(), "4"));
  index.Refresh();
  EXPECT_EQ(es.Count(index.name(), "bidding"), 5);
  CaptureStderr();
  EXPECT_FALSE(es.DelById(index.name(), "4"));
  const std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("更新检索出错: elastic: Error 404 (Not Found)"), std::string::npos) << log;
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
  ASSERT_TRUE(six && six->size() == 1);
  EXPECT_EQ(six->at(0), Json(R"({"id":"6","title":"eta","kind":"c","n":7})").as_doc());
  EXPECT_EQ(es.Count(index.name(), "bidding"), 5);
}

// Both pooled clients busy: an operation waits 4 seconds, then gets an emergency client; within
// 12 seconds of that no operation gets one. Each kind of operation runs on a pool of its own, side
// by side, since an absent client handed back to a shared pool would be replaced for the next.
TEST_F(ElasticStore, EmergencyClientsWithAPoolOfTwo) {
  const TestIndex index("emergency", SixDocs());
  const std::string all = R"({"query":{"match_all":{}}})";
  const struct {
    const char* kind;
    std::function<bool(store::Elastic&)> fails;  // true when the operation gave its failure value
  } cases[] = {
      {"Get",
       [&](store::Elastic& es) {
         auto d = es.Get(index.name(), all);
         return d && d->empty();
       }},
      {"Count", [&](store::Elastic& es) { return es.Count(index.name(), "t") == 0; }},
      {"Del", [&](store::Elastic& es) { return !es.Del(index.name(), "t", Value("id:1")); }},
      {"DelById", [&](store::Elastic& es) { return !es.DelById(index.name(), "1"); }},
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
      EXPECT_TRUE(docs && docs->size() == 6) << c.kind;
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
  EXPECT_EQ(es.Count(index.name(), "t"), 6);  // the refused Del deleted nothing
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
                            ? docs && docs->size() == 3
                            : es.Count(index.name(), "t", Json(R"({"term":{"kind":"b"}})")) == 2;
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

  const auto docs = es.Get("bidding", R"({"query":{"match_all":{}}})");
  ASSERT_TRUE(docs.has_value());
  EXPECT_TRUE(docs->empty());
  EXPECT_EQ(es.Count("bidding", "t"), 0);
  EXPECT_FALSE(es.Del("bidding", "t", Value("id:1")));
  EXPECT_FALSE(es.DelById("bidding", "1"));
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

  // The pool's start-up clients carry the retries; a failed search is nothing, not a list.
  DroppingNode node;
  store::Elastic es;
  es.S_esurl = node.url();
  es.I_size = 1;
  es.Username = "bo";
  es.Password = "node-s3cret";
  CaptureStderr();
  es.InitElasticSize();
  EXPECT_FALSE(es.Get("bidding", "{}").has_value());
  const std::string log = GetCapturedStderr();
  EXPECT_EQ(node.requests().size(), 3u);
  EXPECT_NE(log.find("从ES查询出错"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_EQ(log.find("Ym86bm9kZS1zM2NyZXQ="), std::string::npos) << log;
}

}  // namespace
