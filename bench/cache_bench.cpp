// Purge by pattern on a cache of 100k keys, as a save or a deletion does it. Runs against the
// Redis of the local stack (BO_REDIS, see scripts/stack env), in database 11 under a prefix of
// its own, and removes its keys afterwards.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBO_BENCH=ON
//   ninja -C build-bench cache_bench
//   eval "$(scripts/stack env)"; BO_REDIS=$BO_REDIS build-bench/cache_bench
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "store/cache_codes.hpp"

namespace {

constexpr int kDb = 11;
constexpr int kCacheSize = 100'000;
const std::string kPrefix = "cachebench_" + std::to_string(::getpid()) + "_";
const std::string kCode = "bench";

store::Endpoint redis;

store::Conn Raw() {
  std::string error;
  auto c =
      store::Conn::Dial(redis, {std::chrono::seconds(5), std::chrono::seconds(60), kDb}, error);
  if (!c) {
    std::cerr << "cache_bench: " << error << "\n";
    std::exit(1);
  }
  return std::move(*c);
}

// A cached page key: prefix, page kind, page number, record id (as RedisDelKey1 + "*_*_" + id
// finds them).
std::string PageKey(int kind, int page, const std::string& id) {
  return kPrefix + "detail_" + std::to_string(kind) + "_" + std::to_string(page) + "_" + id;
}

void SetAll(store::Conn& c, const std::vector<std::string>& keys) {
  std::vector<std::vector<std::string_view>> batch;
  for (const auto& k : keys) {
    batch.push_back({"SET", k, "<html>cached page</html>"});
    if (batch.size() == 1000) {
      c.Pipeline(batch);
      batch.clear();
    }
  }
  if (!batch.empty()) c.Pipeline(batch);
}

std::vector<std::string> RecordPages(const std::string& id, int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back(PageKey(i % 4, i, id));
  return keys;
}

std::string Pattern(const std::string& id) {
  return kPrefix + "detail_" + "*_" + "*_" + id;
}

void Fill() {
  auto c = Raw();
  std::vector<std::string> keys;
  keys.reserve(kCacheSize);
  for (int i = 0; i < kCacheSize; ++i) {
    keys.push_back(PageKey(i % 4, i % 50, "rec" + std::to_string(i / 4)));
  }
  SetAll(c, keys);
}

void CleanUp() {
  auto c = Raw();
  std::uint64_t cursor = 0;
  do {
    const auto r = c.Run({"SCAN", std::to_string(cursor), "MATCH", kPrefix + "*", "COUNT", "5000"});
    if (!r.ok()) break;
    cursor = std::stoull(std::string(r.reply->element[0]->str, r.reply->element[0]->len));
    std::vector<std::vector<std::string_view>> dels;
    const redisReply* keys = r.reply->element[1];
    for (std::size_t i = 0; i < keys->elements; ++i) {
      dels.push_back({"DEL", std::string_view(keys->element[i]->str, keys->element[i]->len)});
    }
    if (!dels.empty()) c.Pipeline(dels);
  } while (cursor != 0);
}

// The purge of a record whose pages are not cached: KEYS over the whole cache, no DEL.
void BM_DelByCodePattern_NoMatch(benchmark::State& state) {
  const std::string pattern = Pattern("absent");
  for (auto _ : state) store::DelByCodePattern(kCode, pattern);
}
BENCHMARK(BM_DelByCodePattern_NoMatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// The purge of a record with n cached pages among the 100k keys.
void BM_DelByCodePattern_Matches(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string id = "purge" + std::to_string(n);
  const auto pages = RecordPages(id, n);
  auto c = Raw();
  for (auto _ : state) {
    state.PauseTiming();
    SetAll(c, pages);
    state.ResumeTiming();
    store::DelByCodePattern(kCode, Pattern(id));
  }
  const auto left = c.Run({"EXISTS", pages.front(), pages.back()});
  if (!left.ok() || left.reply->integer != 0) state.SkipWithError("pages were not deleted");
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DelByCodePattern_Matches)
    ->Arg(10)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// For comparison: the same purge with one DEL round trip per key.
void BM_KeysThenDelOneByOne(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string id = "single" + std::to_string(n);
  const auto pages = RecordPages(id, n);
  auto c = Raw();
  for (auto _ : state) {
    state.PauseTiming();
    SetAll(c, pages);
    state.ResumeTiming();
    const auto found = c.Run({"KEYS", Pattern(id)});
    for (std::size_t i = 0; i < found.reply->elements; ++i) {
      c.Run({"DEL", std::string_view(found.reply->element[i]->str, found.reply->element[i]->len)});
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_KeysThenDelOneByOne)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* addr = std::getenv("BO_REDIS");
  const auto endpoint = store::ParseEndpoint(addr ? addr : "");
  if (!endpoint) {
    std::cerr << "cache_bench: BO_REDIS must name the Redis of the local stack (host:port)\n";
    return 2;
  }
  redis = *endpoint;
  if (auto e = store::InitRedisByDb(kCode + "=" + redis.Shown(), 50, 30, kDb, 240)) {
    std::cerr << "cache_bench: " << *e << "\n";
    return 2;
  }
  Fill();
  benchmark::RunSpecifiedBenchmarks();
  CleanUp();
  benchmark::Shutdown();
  return 0;
}
