/*
 * Runs searches, counts and deletions on a search cluster through a pool of clients. An operation
 * takes a client on lease, sends its request inside a guard that contains faults, and turns the
 * JSON reply into a result that tells failure from an empty answer. A client that is missing or
 * stopped is replaced when it is taken; when none comes free in time, an emergency path makes one,
 * at a limited rate. The pool is shared with background jobs, which hold their own reference to
 * it. InitElasticSize must run before the operations, as the pool has no room until then.
 */
#include "store/elastic_index.hpp"

#include <ctime>
#include <optional>
#include <string>

#include "common/fail_point.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "store/health.hpp"
#include "store/timeouts.hpp"

namespace store {

namespace {

// Faults of an operation are reported with "[E]" before their value.
template <class F>
bool ContainTagged(F&& body) {
  return common::Catch(std::forward<F>(body), "[E] ");
}

using namespace std::chrono_literals;

constexpr auto kTakeWait = 4s;
constexpr auto kGiveBackWait = 1s;
constexpr std::int64_t kEmergencySeconds = 12;
constexpr int kEmergencyRefill = 2;
constexpr int kStartupRetries = 2;
constexpr std::size_t kTooManyHits = 5000;

// Nothing when the body cannot be written (a NaN in a query), with the reason in `error`.
std::optional<std::string> Body(common::Value v, std::string& error) {
  common::JsonEncoded e = common::EncodeJson(v, common::JsonStyle::Compact);
  if (!e.ok()) {
    error = "elastic: cannot encode the request: " + e.error;
    return std::nullopt;
  }
  return std::move(e.text);
}

std::string Path(std::string_view index, std::string_view endpoint) {
  return "/" + EsPathSegment(index) + "/" + std::string(endpoint);
}

// A reply without a hits object is a failure, an empty hit list is Absent, and anything else gives
// one document per hit in the reply's order. The limit fails the whole read: 4999 hits are
// returned, 5000 are refused.
Read<std::vector<common::Document>> HitsOf(const common::Value& reply) {
  using Hits = Read<std::vector<common::Document>>;
  const common::Value& hits = reply["hits"];
  if (!hits.is_doc()) return Hits::Failed("elastic: the search reply holds no hits");
  const common::List* list = hits["hits"].list();
  const std::size_t n = list ? list->size() : 0;
  if (n >= kTooManyHits) {
    common::Logf("查询结果太多，查询到： {} 条", n);
    return Hits::Failed("elastic: too many hits (" + std::to_string(n) + ")");
  }
  if (n == 0) return Hits::Absent();
  std::vector<common::Document> docs(n);
  for (std::size_t i = 0; i < n; ++i) {
    const common::Value& hit = (*list)[i];
    const common::Value& source = hit["_source"];
    // Three cases: an object is copied; a "_source" that is present but null gives an empty
    // document that can still take a highlight; a missing or otherwise shaped one leaves the
    // document empty, without highlight.
    if (const common::Document* d = source.doc()) {
      docs[i] = *d;
    } else if (!(source.is_null() && hit.has("_source"))) {
      continue;  // no source, or one that is not an object: the document stays empty
    }
    // The highlight is stored as a field of the document and replaces a source field of that name.
    if (const common::Document* hl = hit["highlight"].doc()) docs[i]["highlight"] = *hl;
  }
  return Hits::Found(std::move(docs));
}

// What a delete reply says was deleted: "deleted" of a delete by query, "result" of one entry.
std::int64_t DeletedIn(const common::Value& reply) {
  if (reply["deleted"].is_number()) return static_cast<std::int64_t>(reply["deleted"].float_raw());
  const std::string* result = reply["result"].text();
  return result && *result == "deleted" ? 1 : 0;
}

WriteResult Deleted(std::int64_t n) {
  WriteResult r;
  r.ok = true;
  r.matched = n;
  r.changed = n;
  return r;
}

// Operations start with this as their result, so it stands when a fault ends the guarded body
// before it has set another.
constexpr std::string_view kContained = "elastic: contained fault (see the log)";

}  // namespace

// Starts with a pool of size 0, so that pool_ is not null before InitElasticSize.
Elastic::Elastic() : pool_(std::make_shared<EsPool>(0)) {}

void Elastic::Note(std::string_view error) const {
  if (!HealthName.empty()) NoteStoreError(HealthName, error);
}

// Uses a client of its own and leaves the pool alone, so a busy pool does not affect the answer.
// The limit holds for each node in turn, not for the whole call.
std::string Elastic::Ping(std::chrono::milliseconds limit) const {
  EsClientOptions o = Options(0);
  o.connect_timeout = limit;
  auto [client, error] = EsClient::Make(std::move(o));
  return client ? std::string() : error;
}

EsClientOptions Elastic::Options(int retries) const {
  EsClientOptions o;
  o.urls = Addrs;
  o.username = Username;
  o.password = Password;
  o.retries = retries;
  const StoreTimeouts limits = Timeouts();
  o.connect_timeout = limits.connect;
  o.reply_timeout = limits.reply;
  return o;
}

// Splits the address text at commas: "a:1,b:2" gives two nodes, and an empty text gives one empty
// entry, which Make drops. Addrs is added to, not cleared, so this is meant to run once per
// object.
void Elastic::InitElasticSize() {
  const std::size_t size = I_size > 0 ? static_cast<std::size_t>(I_size) : 0;
  pool_ = std::make_shared<EsPool>(size);
  std::string_view rest = S_esurl;
  for (;;) {
    const auto comma = rest.find(',');
    Addrs.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  int failed = 0;
  std::string why;
  for (std::size_t i = 0; i < size; ++i) {
    auto [client, error] = EsClient::Make(Options(kStartupRetries));
    if (!client) {
      ++failed;
      why = std::move(error);
    }
    // A client that could not be made goes in as null. Its slot still counts, and GetEsConn tries
    // to make a client for it when it is taken, so a cluster that is down at start-up can be used
    // once it is back.
    pool_->Put(std::move(client), std::nullopt);
  }
  if (failed > 0) {
    common::Logf("es init: {} of {} clients not made: {}", failed, size, why);
    Note(why);
  }
}

// Gives a client from the pool or a new one, or null when there is none to give. The caller must
// check for null and hand the client back through DestoryEsConn.
EsClientPtr Elastic::GetEsConn() {
  if (auto taken = pool_->Take(kTakeWait)) {
    EsClientPtr client = std::move(*taken);
    if (client && client->IsRunning()) return client;
    common::Logf("new esclient. {}", pool_->Size());
    auto [fresh, error] = EsClient::Make(Options(0));
    if (fresh && fresh->IsRunning()) return std::move(fresh);
    // No replacement could be made, so the old client is passed on as it is: null, or stopped, in
    // which case its requests fail with an error text.
    return client;
  }
  std::lock_guard lock(lastTimeLock_);
  const std::int64_t now = std::time(nullptr);
  // One emergency client per period: after one at second 100, a call at 112 is refused, as 12 is
  // not above the limit, and one at 113 goes through.
  if (now - lastTime_ <= kEmergencySeconds) {
    Note("no client came free");
    return nullptr;
  }
  // Set before the client is made, so a failed attempt uses up the period too and a dead cluster
  // is not tried by every waiting caller.
  lastTime_ = now;
  common::Logf("add client.. {}", pool_->Size());
  auto [client, error] = EsClient::Make(Options(0));
  // The job captures the pool and the options by value and does not use this object, whose pool_
  // may change meanwhile. It offers two more clients to the pool, null ones if making them fails.
  RunInBackground([pool = pool_, options = Options(0)] {
    for (int i = 0; i < kEmergencyRefill; ++i) {
      pool->Put(EsClient::Make(options).first, std::nullopt);
    }
  });
  return std::move(client);
}

// The client is offered with a deadline one second ahead. When Put does not place it at once, a
// background job with the same deadline calls DropExpired, so the caller is not held up by a full
// pool.
void Elastic::DestoryEsConn(EsClientPtr client) {
  const auto deadline = EsPool::Clock::now() + kGiveBackWait;
  if (!pool_->Put(std::move(client), deadline)) {
    RunInBackground([pool = pool_] { pool->DropExpired(); }, deadline);
  }
}

// The query text is sent unchanged as the request body. Failed requests are also noted for the
// store's health; a reply that cannot be read is only logged and returned as failed.
Read<std::vector<common::Document>> Elastic::Get(std::string_view index, std::string_view query) {
  using Hits = Read<std::vector<common::Document>>;
  if (BO_FAIL_POINT("es.read.{}", index)) return Hits::Failed("fail point es.read");
  // The hand-back never blocks, so the reply is not held up by it.
  Lease client = Take();
  if (!client) return Hits::Failed("elastic: no client came free");
  Hits docs = Hits::Failed(std::string(kContained));
  ContainTagged([&] {
    const EsResponse r = client->Perform("POST", Path(index, "_search"), query);
    if (!r.ok()) {
      common::Logf("从ES查询出错 {}", r.error);
      Note(r.error);
      docs = Hits::Failed(r.error);
      return;
    }
    const auto reply = common::ParseJson(r.body);
    if (!reply) {
      common::Logf("从ES查询出错 {}", "elastic: the search reply is not JSON");
      docs = Hits::Failed("elastic: the search reply is not JSON");
      return;
    }
    docs = HitsOf(*reply);
  });
  return docs;
}

Read<std::int64_t> Elastic::Count(std::string_view index, std::string_view /*type*/,
                                  const common::Value& query) {
  using Counted = Read<std::int64_t>;
  Lease client = Take();
  if (!client) return Counted::Failed("elastic: no client came free");
  Counted count = Counted::Failed(std::string(kContained));
  ContainTagged([&] {
    std::string error;
    // An empty body stands for a null query and is sent as a GET, which counts the whole index. A
    // query object is wrapped as {"query": ...} and sent as a POST; any other value fails without
    // a request.
    std::optional<std::string> body = std::string();
    if (query.is_doc()) {
      body = Body(common::Document{{"query", query}}, error);
    } else if (!query.is_null()) {
      error = "elastic: the query is not a query object";
      body.reset();
    }
    if (!body) {
      common::Logf("统计出错 {}", error);
      count = Counted::Failed(error);
      return;
    }
    const EsResponse r =
        client->Perform(body->empty() ? "GET" : "POST", Path(index, "_count"), *body);
    if (!r.ok()) {
      common::Logf("统计出错 {}", r.error);
      Note(r.error);
      count = Counted::Failed(r.error);
      return;
    }
    const auto reply = common::ParseJson(r.body);
    if (!reply || !(*reply)["count"].is_number()) {
      common::Logf("统计出错 {}", "elastic: the count reply holds no count");
      count = Counted::Failed("elastic: the count reply holds no count");
      return;
    }
    count = Counted::Found(static_cast<std::int64_t>((*reply)["count"].float_raw()));
  });
  return count;
}

// Text is taken as query-string syntax: "a:1" becomes {"query": {"query_string": {"query":
// "a:1"}}}. An object is used as the query itself. Any other value, null included, deletes nothing
// and reports success with 0, so a missing query cannot empty the index.
WriteResult Elastic::Del(std::string_view index, std::string_view /*type*/,
                         const common::Value& query) {
  Lease client = Take();
  if (!client) return WriteResult::Failed("elastic: no client came free");
  WriteResult done = WriteResult::Failed(std::string(kContained));
  ContainTagged([&] {
    common::Value request;
    if (query.is_text()) {
      request = common::Document{
          {"query", common::Document{{"query_string", common::Document{{"query", query}}}}}};
    } else if (query.is_doc()) {
      request = common::Document{{"query", query}};
    } else {
      done = Deleted(0);  // nothing to delete by
      return;
    }
    std::string error;
    const auto body = Body(request, error);
    if (!body) {
      common::Logf("删除索引出错: {}", error);
      done = WriteResult::Failed(error);
      return;
    }
    const EsResponse r = client->Perform("POST", Path(index, "_delete_by_query"), *body);
    if (!r.ok()) {
      common::Logf("删除索引出错: {}", r.error);
      Note(r.error);
      done = WriteResult::Failed(r.error);
      return;
    }
    const auto reply = common::ParseJson(r.body);
    // A 2xx reply that is not JSON still counts as success, with 0 deleted.
    done = Deleted(reply ? DeletedIn(*reply) : 0);
  });
  return done;
}

WriteResult Elastic::DelById(std::string_view index, std::string_view id) {
  Lease client = Take();
  if (!client) return WriteResult::Failed("elastic: no client came free");
  WriteResult done = WriteResult::Failed(std::string(kContained));
  ContainTagged([&] {
    // Without a refresh, the deleted entry can still show up in searches until the index next
    // refreshes.
    const EsResponse r = client->DeleteDoc(index, id, false);
    // Parsed before the status is looked at, because the 404 cases below are told apart by the
    // body.
    const auto reply = common::ParseJson(r.body);
    if (r.ok()) {
      done = Deleted(reply ? DeletedIn(*reply) : 0);
      return;
    }
    // An entry that is not there answers 404 "not_found". A missing index answers 404 with
    // index_not_found_exception: it holds no entry either, so there is nothing to delete (a
    // deployment without one of the indexes a deletion clears is no failure of every deletion).
    if (r.status == 404 && reply &&
        (((*reply)["result"].text() && *(*reply)["result"].text() == "not_found") ||
         ((*reply)["error"]["type"].text() &&
          *(*reply)["error"]["type"].text() == "index_not_found_exception"))) {
      done = Deleted(0);
      return;
    }
    common::Logf("更新检索出错: {}", r.error);
    Note(r.error);
    done = WriteResult::Failed(r.error);
  });
  return done;
}

}  // namespace store
