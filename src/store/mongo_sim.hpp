// MongodbSim: one database on one set of document-store servers, shared by every thread.
//
// Each operation takes one of `Size` slots for as long as it runs (waiting at most the reply
// limit of store/timeouts.hpp while all are taken), borrows a client of the handle's pool, and
// turns every store failure into an outcome that says so, with the error text. Driver errors are
// noted for the health registry; failed writes and counts also write one line of the standard
// log, contained faults their trace.
// Connecting and choosing a server are bounded by the connect limit, each reply by the reply
// limit, both taken when InitPool runs.
//
// Outcomes (store/result.hpp) cannot be misread:
//   - FindById, FindOneByField, Find and CountByErr tell found, absent and failed apart. A failed
//     read (driver error, refused argument, contained fault) carries the error text and holds
//     what an absent one holds (an empty document, an empty list), never a partial answer.
//   - SaveByOriID, Del, Update and UpdateById give a WriteResult with the counts of the store's
//     reply: a write that matched nothing is ok with matched 0, not a failure. An insert counts
//     its document in `upserted`; a delete counts the removed documents in matched and changed.
//   - Save gives the new id's text, "" on failure.
// A handle whose settings InitPool refused (no servers, a pool size below 1) fails every
// operation. A store that is down fails them until it is back; the handle then works again
// without a restart.
//
// Document arguments take the forms of ObjToMQ (mongo_args.hpp): a document, a reference to
// one, JSON text with apostrophes, or nothing (a null value). Text that is not a JSON object and
// values of other kinds are refused (the operation fails), so that they never widen a delete or
// an update to the whole collection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"
#include "store/result.hpp"

namespace store {

// Reads keep these names for the fields their callers use; each tells its state apart.
struct [[nodiscard]] CountResult {
  std::int64_t count = 0;  // 0 when failed
  ReadState state = ReadState::kFailed;
  std::string error;  // why the count failed; empty otherwise

  bool found() const { return state == ReadState::kFound; }    // count > 0
  bool absent() const { return state == ReadState::kAbsent; }  // counted, none
  bool failed() const { return state == ReadState::kFailed; }
  bool ok() const { return !failed(); }
};

struct [[nodiscard]] DocResult {
  common::Value doc = common::Value(common::Document{});  // the document; empty unless found
  ReadState state = ReadState::kFailed;
  std::string error;  // why the read failed; empty otherwise

  bool found() const { return state == ReadState::kFound; }
  bool absent() const { return state == ReadState::kAbsent; }
  bool failed() const { return state == ReadState::kFailed; }
  bool ok() const { return !failed(); }
};

struct [[nodiscard]] ListResult {
  common::List docs;  // each a document; empty when failed
  ReadState state = ReadState::kFailed;
  std::string error;  // why the read failed; empty otherwise

  bool found() const { return state == ReadState::kFound; }    // at least one match
  bool absent() const { return state == ReadState::kAbsent; }  // no match
  bool failed() const { return state == ReadState::kFailed; }
  bool ok() const { return !failed(); }
};

class MongodbSim {
 public:
  MongodbSim();
  MongodbSim(std::string addr, std::int64_t size, std::string db, std::string user = {},
             std::string password = {});
  MongodbSim(MongodbSim&&) noexcept;
  MongodbSim& operator=(MongodbSim&&) noexcept;
  ~MongodbSim();

  std::string MongodbAddr;  // servers, "host:port" entries separated by ","
  std::int64_t Size = 0;    // most operations in flight, and most pooled connections per server
  std::string DbName;
  std::string UserName;  // a login is used only when both name and password are set
  std::string Password;
  std::string ReplSet;
  std::string AuthSource;
  bool Direct = false;
  std::string HealthName;  // the name its failures are noted under (store/health.hpp)

  // Prepares the slots and the client pool and checks that the store answers (within the
  // connect limit). Returns an error text only for a setting start-up must refuse (a Size below 1).
  // A store that cannot be reached is logged as "mgo init error: <error>"; the pool is made all the
  // same and connects once the store answers. Server lists that are no list of host:port entries
  // are logged the same way and leave the handle without a pool.
  std::optional<std::string> InitPool();
  // True when the handle has a client pool: its operations go to the store.
  bool Connected() const;
  // Operations in flight now (slots taken); 0 without slots.
  std::int64_t InUse() const;
  // Pings the store on a connection of its own, within limit; "" when it answered, else why not.
  std::string Ping(std::chrono::milliseconds limit) const;

  // Takes a slot, waiting while all are taken (without limit: the caller holds it across
  // operations of its own); Close gives one back.
  void Open() const;
  void Close() const;

  // Inserts the document under a new object id (replacing any `_id` it had; the caller's
  // document holds the new one) and returns the id's 24-digit text; "" on failure.
  [[nodiscard]] std::string Save(std::string_view coll, common::Value& doc) const;
  [[nodiscard]] std::string Save(std::string_view coll, const common::Value& doc) const;
  // Inserts the document as it is, keeping its `_id`; `upserted` is 1 when it was stored.
  WriteResult SaveByOriID(std::string_view coll, const common::Value& doc) const;
  // Exact count of the matches; for an empty query the collection's estimated size.
  CountResult CountByErr(std::string_view coll, const common::Value& query) const;
  // Deletes every match; matched and changed count the deleted documents (0 is no failure).
  WriteResult Del(std::string_view coll, const common::Value& query) const;
  // Updates the first match, or all with multi; with upsert inserts when nothing matches
  // (`upserted` 1, matched 0). `changed` counts the documents the update altered.
  WriteResult Update(std::string_view coll, const common::Value& query, common::Value& update,
                     bool upsert, bool multi) const;
  WriteResult Update(std::string_view coll, const common::Value& query, const common::Value& update,
                     bool upsert, bool multi) const;
  // Updates the document with that `_id`: text is read as an object id (text that is not one
  // matches nothing: ok with matched 0), any other value is the `_id` itself. Never inserts.
  WriteResult UpdateById(std::string_view coll, const common::Value& id,
                         common::Value& update) const;
  WriteResult UpdateById(std::string_view coll, const common::Value& id,
                         const common::Value& update) const;
  // The document with that `_id`, restricted to fields. An id that is not 24 hexadecimal digits
  // matches nothing ("_id error" is logged): absent.
  DocResult FindById(std::string_view coll, std::string_view id, const common::Value& fields) const;
  // Single mode: a list of one document, found with sort and fields (an empty document when
  // absent). List mode: every match when start < 0, else at most limit (0: no limit) after
  // skipping start; absent when nothing matched.
  ListResult Find(std::string_view coll, const common::Value& query, const common::Value& sort,
                  const common::Value& fields, bool single, std::int64_t start,
                  std::int64_t limit) const;
  // The first match.
  DocResult FindOneByField(std::string_view coll, const common::Value& query,
                           const common::Value& fields) const;
  // Creates the index `name` on `keys` (a document of field: 1 or -1) unless the collection has
  // it already; the write counts nothing, it is ok or failed.
  WriteResult EnsureIndex(std::string_view coll, std::string_view name,
                          const common::Document& keys) const;

 private:
  struct State;
  class Slot;
  class Conn;
  template <class F>
  std::string Run(F&& body) const;
  WriteResult Write(std::string_view coll, const common::Value& query, common::Value& update,
                    bool upsert, bool multi, bool by_id) const;

  std::unique_ptr<State> state_;
};

}  // namespace store
