// MongodbSim: one database on one set of document-store servers, shared by every thread.
//
// Each operation takes one of `Size` slots for as long as it runs (waiting at most the reply
// limit of store/timeouts.hpp while all are taken), borrows a client of the handle's pool, and
// turns every store failure into one line of the standard log and a plain failure value.
// Connecting and choosing a server are bounded by the connect limit, each reply by the reply
// limit, both taken when InitPool runs. Unexpected faults inside an operation are
// contained (common::Catch) and give the operation's fault value instead:
//   Save ""; SaveByOriID, Del, Update, UpdateById false; CountByErr 0 with an error text;
//   FindById, FindOneByField a null doc with ok false; Find an empty list with ok false.
// A handle whose settings InitPool refused (no servers, a pool size below 1) answers every
// operation with these fault values. A store that is down answers with the failure values until
// it is back; the handle then works again without a restart.
//
// Document arguments take the forms of ObjToMQ (mongo_args.hpp): a document, a reference to
// one, JSON text with apostrophes, or nothing (a null value). Text that is not a JSON object and
// values of other kinds are refused, so that they never widen a delete or an update to the whole
// collection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace store {

struct CountResult {
  std::int64_t count = 0;
  std::string error;  // empty on success
};

struct DocResult {
  common::Value doc;  // a document (empty when none); null after a contained fault
  bool ok = false;
};

struct ListResult {
  common::List docs;  // each a document
  bool ok = false;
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
  std::string Save(std::string_view coll, common::Value& doc) const;
  std::string Save(std::string_view coll, const common::Value& doc) const;
  // Inserts the document as it is, keeping its `_id`.
  bool SaveByOriID(std::string_view coll, const common::Value& doc) const;
  // Exact count of the matches; for an empty query the collection's estimated size.
  CountResult CountByErr(std::string_view coll, const common::Value& query) const;
  // Deletes every match; true also when nothing matched.
  bool Del(std::string_view coll, const common::Value& query) const;
  // Updates the first match, or all with multi; with upsert inserts when nothing matches.
  bool Update(std::string_view coll, const common::Value& query, common::Value& update, bool upsert,
              bool multi) const;
  bool Update(std::string_view coll, const common::Value& query, const common::Value& update,
              bool upsert, bool multi) const;
  // Updates the document with that `_id`: text is read as an object id (text that is not one
  // matches nothing, which is still success), any other value is the `_id` itself. Never inserts.
  bool UpdateById(std::string_view coll, const common::Value& id, common::Value& update) const;
  bool UpdateById(std::string_view coll, const common::Value& id,
                  const common::Value& update) const;
  // The document with that `_id`, restricted to fields; an empty document when the id is not 24
  // hexadecimal digits ("_id error" is logged), nothing matches or the store fails.
  DocResult FindById(std::string_view coll, std::string_view id, const common::Value& fields) const;
  // Single mode: a list of one document (empty when none), found with sort and fields. List
  // mode: every match when start < 0, else at most limit (0: no limit) after skipping start.
  // A store failure gives an empty list with ok true.
  ListResult Find(std::string_view coll, const common::Value& query, const common::Value& sort,
                  const common::Value& fields, bool single, std::int64_t start,
                  std::int64_t limit) const;
  // The first match (an empty document when none).
  DocResult FindOneByField(std::string_view coll, const common::Value& query,
                           const common::Value& fields) const;

 private:
  struct State;
  class Slot;
  class Conn;
  template <class F>
  bool Run(F&& body) const;
  bool Write(std::string_view coll, const common::Value& query, common::Value& update, bool upsert,
             bool multi, bool by_id) const;

  std::unique_ptr<State> state_;
};

}  // namespace store
