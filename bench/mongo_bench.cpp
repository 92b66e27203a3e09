// FindById and Update through MongodbSim against the same operations on libmongoc directly, at 1,
// 8 and 64 concurrent callers. Needs the local stack: eval "$(scripts/stack env)"; then
//   cmake -B build -DBO_BENCH=ON && ninja -C build mongo_bench && build/mongo_bench
// Both sides use a pool of BO_BENCH_POOL clients (default 16) with the same URI options.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>

#include "common/value.hpp"
#include "store/mongo_bson.hpp"
#include "store/mongo_sim.hpp"

using common::Document;
using common::Value;

namespace {

constexpr int kDocs = 1000;
const char* const kColl = "bench";

// Setup fills this before the benchmarks start. While they run, the callers only read ids and
// share both pools, which reach the same database.
struct Fixture {
  std::string addr;
  std::string db;
  int pool_size = 16;
  std::vector<common::ObjectId> ids;
  std::unique_ptr<store::MongodbSim> layer;
  mongoc_client_pool_t* direct = nullptr;
};

// Benchmark functions receive only a State, so they find the fixture here. It points at a local of
// main, which outlives the runs.
Fixture* fx = nullptr;
std::atomic<unsigned> next_doc{0};

// One counter for all threads deals the ids out in turn: with 1000 ids, draw 1000 is ids[0] again,
// so concurrent callers mostly touch different records. Relaxed order is enough because only the
// uniqueness of each draw matters. ids must not be empty, or the modulo divides by zero.
const common::ObjectId& PickId() {
  return fx->ids[next_doc.fetch_add(1, std::memory_order_relaxed) % fx->ids.size()];
}

bson_oid_t ToOid(const common::ObjectId& id) {
  bson_oid_t oid;
  std::copy_n(id.bytes.begin(), 12, oid.bytes);
  return oid;
}

// The layer takes the id as text, so the conversion to hex is part of its measured cost.
void LayerFindById(benchmark::State& state) {
  for (auto _ : state) {
    const auto r = fx->layer->FindById(kColl, PickId().Hex(), Value());
    if (!r.found()) state.SkipWithError("FindById found nothing");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void DirectFindById(benchmark::State& state) {
  for (auto _ : state) {
    const bson_oid_t oid = ToOid(PickId());
    // Blocks while all clients are in use. With 64 callers and a pool of 16, up to 48 wait here,
    // and that wait is timed.
    mongoc_client_t* client = mongoc_client_pool_pop(fx->direct);
    mongoc_collection_t* coll = mongoc_client_get_collection(client, fx->db.c_str(), kColl);
    bson_t filter = BSON_INITIALIZER;
    BSON_APPEND_OID(&filter, "_id", &oid);
    // With limit 1 and singleBatch the server closes the cursor with its first reply, leaving one
    // round trip per lookup.
    bson_t opts = BSON_INITIALIZER;
    BSON_APPEND_INT64(&opts, "limit", 1);
    BSON_APPEND_BOOL(&opts, "singleBatch", true);
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, &opts, nullptr);
    const bson_t* doc = nullptr;
    if (!mongoc_cursor_next(cursor, &doc)) state.SkipWithError("find found nothing");
    benchmark::DoNotOptimize(doc);
    // doc points into the cursor, so it must not be used after this. The cursor and the collection
    // use the client and have to go before it returns to the pool, where another thread may take
    // it at once.
    mongoc_cursor_destroy(cursor);
    bson_destroy(&opts);
    bson_destroy(&filter);
    mongoc_collection_destroy(coll);
    mongoc_client_pool_push(fx->direct, client);
  }
  state.SetItemsProcessed(state.iterations());
}

void LayerUpdate(benchmark::State& state) {
  // Each thread counts for itself. The rising value keeps the $set from repeating what is stored,
  // which the server would treat as a no-op and not write.
  std::int64_t n = 0;
  for (auto _ : state) {
    const Value query(Document{{"_id", Value(PickId())}});
    const Value update(Document{{"$set", Value(Document{{"counter", Value::Int64(++n)}})}});
    if (!fx->layer->Update(kColl, query, update, false, false).reached()) {
      state.SkipWithError("Update");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void DirectUpdate(benchmark::State& state) {
  std::int64_t n = 0;
  for (auto _ : state) {
    const bson_oid_t oid = ToOid(PickId());
    mongoc_client_t* client = mongoc_client_pool_pop(fx->direct);
    mongoc_collection_t* coll = mongoc_client_get_collection(client, fx->db.c_str(), kColl);
    bson_t filter = BSON_INITIALIZER;
    BSON_APPEND_OID(&filter, "_id", &oid);
    bson_t update = BSON_INITIALIZER;
    bson_t set;
    // set writes into update's own buffer: it must be ended before update is used, and it is not
    // destroyed separately.
    BSON_APPEND_DOCUMENT_BEGIN(&update, "$set", &set);
    BSON_APPEND_INT64(&set, "counter", ++n);
    bson_append_document_end(&update, &set);
    bson_error_t error;
    // False means the command failed. An update that matches nothing still returns true.
    if (!mongoc_collection_update_one(coll, &filter, &update, nullptr, nullptr, &error)) {
      state.SkipWithError(error.message);
    }
    bson_destroy(&update);
    bson_destroy(&filter);
    mongoc_collection_destroy(coll);
    mongoc_client_pool_push(fx->direct, client);
  }
  state.SetItemsProcessed(state.iterations());
}

// What the layer adds without the network: a stored record converted both ways.
void Conversions(benchmark::State& state) {
  // Built once, so only the two conversions are timed.
  const Document doc{
      {"_id", Value(common::ObjectId::Generate())}, {"n", Value(1)},
      {"title", Value("announcement 1")},           {"s_area", Value("area")},
      {"l_publishtime", Value::Int64(1700000000)},  {"detail", Value(std::string(512, 'x'))}};
  for (auto _ : state) {
    const store::Bson b = store::ToBson(doc);
    benchmark::DoNotOptimize(store::FromBson(*b.get()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Conversions);

// Real time is used because callers spend much of an operation waiting for the network or a
// client, which CPU time leaves out.
#define CALLERS Threads(1)->Threads(8)->Threads(64)->UseRealTime()
BENCHMARK(LayerFindById)->CALLERS;
BENCHMARK(DirectFindById)->CALLERS;
BENCHMARK(LayerUpdate)->CALLERS;
BENCHMARK(DirectUpdate)->CALLERS;

// May stop halfway and leave the fixture partly filled, so the caller runs Teardown after a
// failure too.
bool Setup(Fixture& f) {
  const char* env = std::getenv("BO_MONGO");
  if (!env || !*env) {
    std::fprintf(stderr, "BO_MONGO is not set: eval \"$(scripts/stack env)\" first\n");
    return false;
  }
  f.addr = env;
  if (f.addr.rfind("mongodb://", 0) == 0) f.addr.erase(0, 10);
  if (const auto slash = f.addr.find('/'); slash != std::string::npos) f.addr.resize(slash);
  // Text that is not a number reads as 0 and is raised to 1.
  if (const char* size = std::getenv("BO_BENCH_POOL")) f.pool_size = std::max(1, std::atoi(size));
  // The process id gives simultaneous runs separate databases, and Teardown can drop the whole of
  // its own.
  f.db = "benchmongo_" + std::to_string(::getpid());

  f.layer = std::make_unique<store::MongodbSim>(f.addr, f.pool_size, f.db);
  if (f.layer->InitPool() || !f.layer->Connected()) return false;
  for (int i = 0; i < kDocs; ++i) {
    Value doc(Document{{"n", Value(i)},
                       {"title", Value("announcement " + std::to_string(i))},
                       {"s_area", Value("area")},
                       {"l_publishtime", Value::Int64(1700000000 + i)},
                       {"detail", Value(std::string(512, 'x'))}});
    // Saved through the layer but read by both sides, so they work on identical records. An empty
    // id means the save failed.
    const std::string id = f.layer->Save(kColl, doc);
    if (id.empty()) return false;
    f.ids.push_back(*common::ObjectId::FromHex(id));
  }

  // Retries are off, so each timed call is a single attempt.
  const std::string uri_text = "mongodb://" + f.addr +
                               "/?connectTimeoutMS=3000&serverSelectionTimeoutMS=5000"
                               "&retryWrites=false&retryReads=false&maxPoolSize=" +
                               std::to_string(f.pool_size);
  mongoc_uri_t* uri = mongoc_uri_new(uri_text.c_str());
  f.direct = mongoc_client_pool_new(uri);
  // The pool keeps its own copy of the URI.
  mongoc_uri_destroy(uri);
  // Must come before the first client is popped.
  mongoc_client_pool_set_error_api(f.direct, MONGOC_ERROR_API_VERSION_2);
  mongoc_client_pool_max_size(f.direct, static_cast<std::uint32_t>(f.pool_size));
  return true;
}

// Also runs after a failed Setup, when direct may still be null. The client has to be back in the
// pool before the pool is destroyed.
void Teardown(Fixture& f) {
  if (f.direct) {
    mongoc_client_t* client = mongoc_client_pool_pop(f.direct);
    mongoc_database_t* db = mongoc_client_get_database(client, f.db.c_str());
    mongoc_database_drop(db, nullptr);
    mongoc_database_destroy(db);
    mongoc_client_pool_push(f.direct, client);
    mongoc_client_pool_destroy(f.direct);
  }
  f.layer.reset();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture fixture;
  fx = &fixture;
  if (!Setup(fixture)) {
    Teardown(fixture);
    return 1;
  }
  // Added before the run, because the context is printed at the head of the report.
  benchmark::AddCustomContext("pool", std::to_string(fixture.pool_size));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Teardown(fixture);
  return 0;
}
