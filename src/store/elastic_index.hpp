// The search-index access layer: a pool of clients for one cluster and the operations on it.
// Every operation logs its failure and returns an outcome of store/result.hpp:
//   - Get: found with the hits, absent when nothing matched, failed when the search failed, no
//     client came free or the hits were too many to give (5000 or more);
//   - Count: found with the count (0 included), failed otherwise; never absent;
//   - Del, DelById: ok with the entries deleted in `matched` and `changed` (0 when none was
//     there), or failed with the reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "store/elastic_client.hpp"
#include "store/elastic_pool.hpp"
#include "store/result.hpp"

namespace store {

class Elastic {
 public:
  // Set before InitElasticSize; read-only afterwards.
  std::string S_esurl;  // node URLs separated by ","
  int I_size = 0;       // clients the pool holds at most
  std::vector<std::string> Addrs;
  std::string Username;
  std::string Password;    // never logged
  std::string HealthName;  // the name its failures are noted under (store/health.hpp)

  Elastic();
  Elastic(const Elastic&) = delete;
  Elastic& operator=(const Elastic&) = delete;

  // Fills Addrs and the pool; clients that cannot be made leave absent entries, replaced when
  // first taken.
  void InitElasticSize();

  // A client for one operation, or null. Waits at most 4 seconds for a pooled one, then makes
  // an emergency client, at most once every 12 seconds.
  EsClientPtr GetEsConn();
  // Gives a client (or null) back without blocking; what finds no room within 1 second is
  // stopped.
  void DestoryEsConn(EsClientPtr client);

  // A taken client that is handed back when the lease ends, also on failure.
  class Lease {
   public:
    Lease(Elastic& owner, EsClientPtr client) : owner_(&owner), client_(std::move(client)) {}
    Lease(Lease&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), client_(std::move(other.client_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (owner_) owner_->DestoryEsConn(std::move(client_));
    }
    explicit operator bool() const { return client_ != nullptr; }
    EsClient* operator->() const { return client_.get(); }
    EsClient& operator*() const { return *client_; }

   private:
    Elastic* owner_;
    EsClientPtr client_;
  };
  Lease Take() { return Lease(*this, GetEsConn()); }

  // Search with `query` as the whole request body.
  Read<std::vector<common::Document>> Get(std::string_view index, std::string_view query);
  // Entries matching the query object, all entries when query is null; any other query fails.
  Read<std::int64_t> Count(std::string_view index, std::string_view type,
                           const common::Value& query = common::NullValue());
  // Deletes by a query-string text or a query object; any other value sends nothing and deletes
  // nothing.
  WriteResult Del(std::string_view index, std::string_view type, const common::Value& query);
  // An id that is not in the index deletes nothing, and so does an index that does not exist.
  WriteResult DelById(std::string_view index, std::string_view id);

  std::size_t Pooled() const { return pool_->Size(); }

  // A HEAD of the nodes on a connection of its own, within limit; "" when one answered.
  std::string Ping(std::chrono::milliseconds limit) const;

 private:
  EsClientOptions Options(int retries) const;
  void Note(std::string_view error) const;

  std::shared_ptr<EsPool> pool_;
  std::int64_t lastTime_ = 0;  // seconds since the epoch of the last emergency clients
  std::mutex lastTimeLock_;
};

}  // namespace store
