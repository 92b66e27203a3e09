#include "store/mongo_sim.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>

#include <mongoc/mongoc.h>

#include "common/fail_point.hpp"
#include "common/log.hpp"
#include "store/health.hpp"
#include "store/mongo_args.hpp"
#include "store/mongo_bson.hpp"
#include "store/timeouts.hpp"

namespace store {

using common::Document;
using common::LogLine;
using common::Value;

namespace {

// libmongoc 1.23 accepts but does not act on this option. A connection that was idle is checked
// before use (socketCheckIntervalMS), so one dropped by the network costs a reconnect, not a
// failed operation.
constexpr std::int32_t kMaxIdleTimeMs = 7200 * 1000;

void DriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  // Said when a client or pool is destroyed and the store does not know the command (FerretDB):
  // server sessions simply expire there, nothing is lost.
  if (std::string_view(message ? message : "").starts_with("Couldn't send \"endSessions\"")) {
    return;
  }
  LogLine(std::string("mongoc ") + mongoc_log_level_str(level) + " " + (domain ? domain : "") +
          ": " + (message ? message : ""));
}

void EnsureDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_log_set_handler(DriverLog, nullptr);
    mongoc_init();
  });
}

struct UriDeleter {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
struct PoolDeleter {
  void operator()(mongoc_client_pool_t* p) const { mongoc_client_pool_destroy(p); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using Uri = std::unique_ptr<mongoc_uri_t, UriDeleter>;
using Client = std::unique_ptr<mongoc_client_t, ClientDeleter>;
using Pool = std::unique_ptr<mongoc_client_pool_t, PoolDeleter>;
using Cursor = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// An argument that ObjToMQ refused; it has already written why.
struct Refused {};

// The store or its handle cannot take the operation now (every slot stayed taken, no pooled
// client came free, no pool): an outage, not a fault of the program, so it is one log line
// without the stack report, whose symbolizing would cost seconds while the outage lasts.
struct Unavailable {
  std::string why;
};

// A test build's fail point on an operation (common/fail_point.hpp) fails it as an outage does.
void FailAt([[maybe_unused]] std::string_view op, [[maybe_unused]] std::string_view coll) {
  if (BO_FAIL_POINT("mongo.{}.{}", op, coll)) {
    throw Unavailable{fmt::format("mgo: fail point mongo.{}.{}", op, coll)};
  }
}

DocArg Need(std::optional<DocArg> arg) {
  if (!arg) throw Refused{};
  return std::move(*arg);
}

// The counting semaphore bounding operations in flight. A mutex and condition variable rather
// than std::counting_semaphore: libstdc++ 12's has a lost wake-up (GCC PR 104928), and a waiter
// that never wakes would hold a request thread for ever.
class Slots {
 public:
  Slots(std::int64_t n, std::chrono::milliseconds wait) : free_(n), wait_(wait) {}
  // Waits at most the reply limit; false when no slot came free.
  bool try_acquire() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait_, [&] { return free_ > 0; })) return false;
    --free_;
    return true;
  }
  void acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  std::int64_t free() {
    const std::lock_guard lock(mu_);
    return free_;
  }
  void release() {
    {
      const std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t free_;
  const std::chrono::milliseconds wait_;
};

std::int32_t Ms(std::chrono::milliseconds ms) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(ms.count(), 1, INT32_MAX));
}

}  // namespace

struct MongodbSim::State {
  State(std::int64_t slots, std::chrono::milliseconds wait, std::string where, std::string health)
      : slots(slots, wait), where(std::move(where)), health(std::move(health)) {}

  // One line of the standard log, and the failure noted for the health registry.
  void Log(std::string_view label, const bson_error_t& error) const {
    LogLine(std::string(label) + " " + error.message);
    Note(error);
  }
  void Note(const bson_error_t& error) const {
    if (!health.empty()) NoteStoreError(health, error.message);
  }

  Slots slots;
  std::string where;   // servers and database, for messages; never credentials
  std::string health;  // HealthName
  Uri uri;             // what the pool was made from, for Ping
  Pool pool;           // null when the settings were refused
};

class MongodbSim::Slot {
 public:
  explicit Slot(State& s) : s_(s) {
    if (!s_.slots.try_acquire()) {
      if (!s_.health.empty()) NoteStoreError(s_.health, "every operation slot stayed taken");
      throw Unavailable{"mgo: every operation slot of " + s_.where + " stayed taken"};
    }
  }
  ~Slot() { s_.slots.release(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  State& s_;
};

// A pooled client and a collection opened afresh from it, handed back on every way out.
class MongodbSim::Conn {
 public:
  Conn(const State& s, const std::string& db, std::string_view coll) {
    if (!s.pool) throw Unavailable{"mgo: no connection to the store at " + s.where};
    pool_ = s.pool.get();
    // Waits at most waitQueueTimeoutMS for a pooled client.
    client_ = mongoc_client_pool_pop(pool_);
    if (!client_) {
      if (!s.health.empty()) NoteStoreError(s.health, "no pooled client came free");
      throw Unavailable{"mgo: no pooled client of " + s.where + " came free"};
    }
    coll_ = mongoc_client_get_collection(client_, db.c_str(), std::string(coll).c_str());
  }
  ~Conn() {
    mongoc_collection_destroy(coll_);
    mongoc_client_pool_push(pool_, client_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  mongoc_collection_t* get() const { return coll_; }

 private:
  mongoc_client_pool_t* pool_ = nullptr;
  mongoc_client_t* client_ = nullptr;
  mongoc_collection_t* coll_ = nullptr;
};

MongodbSim::MongodbSim() = default;
MongodbSim::MongodbSim(std::string addr, std::int64_t size, std::string db, std::string user,
                       std::string password)
    : MongodbAddr(std::move(addr)),
      Size(size),
      DbName(std::move(db)),
      UserName(std::move(user)),
      Password(std::move(password)) {}
MongodbSim::MongodbSim(MongodbSim&&) noexcept = default;
MongodbSim& MongodbSim::operator=(MongodbSim&&) noexcept = default;
MongodbSim::~MongodbSim() = default;

std::optional<std::string> MongodbSim::InitPool() {
  state_.reset();
  if (Size < 1) {
    return "pool size " + std::to_string(Size) +
           " leaves no operation slot (every operation would wait for ever); it must be at least 1";
  }
  EnsureDriver();
  const std::int64_t size = std::min<std::int64_t>(Size, INT32_MAX);
  const StoreTimeouts limits = Timeouts();
  auto state = std::make_unique<State>(size, limits.reply, MongodbAddr + "/" + DbName, HealthName);
  const auto fail = [&](const std::string& error) {
    LogLine("mgo init error: " + error);
    if (!HealthName.empty()) NoteStoreError(HealthName, error);
    state_ = std::move(state);
    return std::nullopt;
  };

  // Host entries only: userinfo, a path or options in the address would change what is
  // connected to, and a URI error would echo them.
  if (MongodbAddr.empty()) return fail("no servers given");
  if (MongodbAddr.find_first_of("@/?") != std::string::npos) {
    return fail("the server list holds '@', '/' or '?'; only host:port entries separated by ','");
  }
  bson_error_t error;
  const Uri uri(mongoc_uri_new_with_error(("mongodb://" + MongodbAddr + "/").c_str(), &error));
  if (!uri) return fail(error.message);
  mongoc_uri_t* u = uri.get();
  // Connecting and choosing a server take at most the connect limit, each reply the reply limit
  // (the driver's own default is five minutes), and so does a wait for a pooled client. A
  // connection that timed out is closed by the driver, never reused.
  mongoc_uri_set_option_as_int32(u, MONGOC_URI_CONNECTTIMEOUTMS, Ms(limits.connect));
  mongoc_uri_set_option_as_int32(u, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, Ms(limits.connect));
  mongoc_uri_set_option_as_int32(u, MONGOC_URI_SOCKETTIMEOUTMS, Ms(limits.reply));
  mongoc_uri_set_option_as_int32(u, MONGOC_URI_WAITQUEUETIMEOUTMS, Ms(limits.reply));
  mongoc_uri_set_option_as_int32(u, MONGOC_URI_MAXPOOLSIZE, static_cast<std::int32_t>(size));
  mongoc_uri_set_option_as_int32(u, MONGOC_URI_MAXIDLETIMEMS, kMaxIdleTimeMs);
  // Operations are not retried: a failure goes to the caller as its failure value.
  mongoc_uri_set_option_as_bool(u, MONGOC_URI_RETRYWRITES, false);
  mongoc_uri_set_option_as_bool(u, MONGOC_URI_RETRYREADS, false);
  if (!UserName.empty() && !Password.empty()) {
    mongoc_uri_set_username(u, UserName.c_str());
    mongoc_uri_set_password(u, Password.c_str());
    if (!AuthSource.empty()) mongoc_uri_set_auth_source(u, AuthSource.c_str());
  }
  if (!ReplSet.empty()) {
    mongoc_uri_set_option_as_utf8(u, MONGOC_URI_REPLICASET, ReplSet.c_str());
  } else if (Direct) {
    mongoc_uri_set_option_as_bool(u, MONGOC_URI_DIRECTCONNECTION, true);
  }

  Pool pool(mongoc_client_pool_new(u));
  if (!pool) return fail("the client pool cannot be made from the server list");
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
  mongoc_client_pool_max_size(pool.get(), static_cast<std::uint32_t>(size));
  state->pool = std::move(pool);
  state->uri.reset(mongoc_uri_copy(u));
  // The pool connects lazily and reconnects by itself, so a store that is down now is only
  // logged: its operations fail until it answers, then succeed without a restart. A
  // single-threaded client tries each server once (bounded by the connect timeout, logging in
  // when a login is set) so that the log says so at start-up.
  {
    const Client probe(mongoc_client_new_from_uri(u));
    if (!probe) return fail("the client cannot be made from the server list");
    mongoc_client_set_error_api(probe.get(), MONGOC_ERROR_API_VERSION_2);
    bson_t ping = BSON_INITIALIZER;
    BSON_APPEND_INT32(&ping, "ping", 1);
    bson_t reply;
    const bool answered =
        mongoc_client_command_simple(probe.get(), "admin", &ping, nullptr, &reply, &error);
    bson_destroy(&reply);
    bson_destroy(&ping);
    if (!answered) return fail(error.message);
  }
  state_ = std::move(state);
  return std::nullopt;
}

bool MongodbSim::Connected() const {
  return state_ && state_->pool;
}

std::int64_t MongodbSim::InUse() const {
  return state_ ? std::min<std::int64_t>(Size, INT32_MAX) - state_->slots.free() : 0;
}

std::string MongodbSim::Ping(std::chrono::milliseconds limit) const {
  if (!state_ || !state_->uri) return "the handle has no client pool";
  const Uri uri(mongoc_uri_copy(state_->uri.get()));
  mongoc_uri_t* u = uri.get();
  mongoc_uri_set_option_as_int32(u, MONGOC_URI_CONNECTTIMEOUTMS, Ms(limit));
  mongoc_uri_set_option_as_int32(u, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, Ms(limit));
  mongoc_uri_set_option_as_int32(u, MONGOC_URI_SOCKETTIMEOUTMS, Ms(limit));
  const Client probe(mongoc_client_new_from_uri(u));
  if (!probe) return "the client cannot be made";
  mongoc_client_set_error_api(probe.get(), MONGOC_ERROR_API_VERSION_2);
  bson_t ping = BSON_INITIALIZER;
  BSON_APPEND_INT32(&ping, "ping", 1);
  bson_t reply;
  bson_error_t error;
  const bool answered =
      mongoc_client_command_simple(probe.get(), "admin", &ping, nullptr, &reply, &error);
  bson_destroy(&reply);
  bson_destroy(&ping);
  return answered ? std::string() : std::string(error.message);
}

void MongodbSim::Open() const {
  if (state_) state_->slots.acquire();
}

void MongodbSim::Close() const {
  if (state_) state_->slots.release();
}

// Runs one operation in a slot, containing its faults. Returns why it did not run to its end (a
// refused argument, a contained fault); "" when it did. Driver errors are the body's to report.
template <class F>
std::string MongodbSim::Run(F&& body) const {
  std::string why;
  const bool ended = common::Catch([&] {
    try {
      if (!state_) {
        throw common::Fault("mgo: the handle of " + MongodbAddr + "/" + DbName +
                            " has no operation slots (InitPool refused or was not called)");
      }
      const Slot slot(*state_);
      body();
    } catch (const Refused&) {
      why = "mgo: an argument was refused (see the log)";
    } catch (const Unavailable& u) {
      LogLine(u.why);
      why = u.why;
    } catch (const std::exception& e) {
      why = e.what();
      throw;
    }
  });
  if (!ended && why.empty()) why = "mgo: the operation ended by an unknown fault";
  return why;
}

std::string MongodbSim::Save(std::string_view coll, Value& doc) const {
  std::string id;
  (void)Run([&] {
    DocArg arg = Need(ObjToMQ(doc, true));
    const common::ObjectId oid = common::ObjectId::Generate();
    arg.doc().insert_or_assign("_id", Value(oid));
    const Bson b = ToBson(arg.doc());
    FailAt("insert", coll);
    const Conn c(*state_, DbName, coll);
    bson_error_t error;
    if (!mongoc_collection_insert_one(c.get(), b.get(), nullptr, nullptr, &error)) {
      state_->Log("SaveError", error);
      return;
    }
    id = oid.Hex();
  });
  return id;
}

std::string MongodbSim::Save(std::string_view coll, const Value& doc) const {
  Value copy = doc;
  return Save(coll, copy);
}

namespace {

// The reply document of a write; the driver fills it in on every way out, even on failure.
class Reply {
 public:
  Reply() = default;
  ~Reply() { bson_destroy(&b_); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  bson_t* get() { return &b_; }
  // One of the reply's counts (matchedCount, modifiedCount, upsertedCount, deletedCount,
  // insertedCount); 0 when it holds none.
  std::int64_t Count(const char* key) const {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, &b_, key) || !BSON_ITER_HOLDS_NUMBER(&it)) return 0;
    return bson_iter_as_int64(&it);
  }

 private:
  bson_t b_ = BSON_INITIALIZER;
};

// The outcome of a write that ended early (refused or contained), or of one the store refused.
WriteResult Done(WriteResult r, const std::string& why) {
  if (!why.empty()) return WriteResult::Failed(why);
  return r;
}

}  // namespace

WriteResult MongodbSim::SaveByOriID(std::string_view coll, const Value& doc) const {
  WriteResult r;
  const std::string why = Run([&] {
    const DocArg arg = Need(ObjToMQ(doc, true));
    const Bson b = ToBson(arg.doc());
    FailAt("insert", coll);
    const Conn c(*state_, DbName, coll);
    Reply reply;
    bson_error_t error;
    if (!mongoc_collection_insert_one(c.get(), b.get(), nullptr, reply.get(), &error)) {
      state_->Log("SaveByOriIDError", error);
      r = WriteResult::Failed(error.message);
      return;
    }
    r.ok = true;
    r.upserted = reply.Count("insertedCount");
  });
  return Done(std::move(r), why);
}

CountResult MongodbSim::CountByErr(std::string_view coll, const Value& query) const {
  CountResult r;
  const std::string why = Run([&] {
    const DocArg q = Need(ObjToMQ(query, true));
    const Bson filter = ToBson(q.doc());
    FailAt("read", coll);
    const Conn c(*state_, DbName, coll);
    bson_error_t error;
    // An empty query counts the whole collection: its metadata answers without a scan.
    const std::int64_t n =
        q.doc().empty()
            ? mongoc_collection_estimated_document_count(c.get(), nullptr, nullptr, nullptr, &error)
            : mongoc_collection_count_documents(c.get(), filter.get(), nullptr, nullptr, nullptr,
                                                &error);
    if (n < 0) {
      state_->Log("统计错误", error);
      r.error = error.message;
      return;
    }
    r.count = n;
    r.state = n > 0 ? ReadState::kFound : ReadState::kAbsent;
  });
  // A fault must not read as "no documents": the caller sees an error.
  if (!why.empty()) r = CountResult{0, ReadState::kFailed, why};
  if (r.failed() && r.error.empty()) r.error = "mgo: the count failed";
  return r;
}

WriteResult MongodbSim::Del(std::string_view coll, const Value& query) const {
  WriteResult r;
  const std::string why = Run([&] {
    const DocArg q = Need(ObjToMQ(query, true));
    const Bson filter = ToBson(q.doc());
    FailAt("delete", coll);
    const Conn c(*state_, DbName, coll);
    Reply reply;
    bson_error_t error;
    if (!mongoc_collection_delete_many(c.get(), filter.get(), nullptr, reply.get(), &error)) {
      state_->Log("删除错误", error);
      r = WriteResult::Failed(error.message);
      return;
    }
    r.ok = true;
    r.matched = r.changed = reply.Count("deletedCount");
  });
  return Done(std::move(r), why);
}

WriteResult MongodbSim::Write(std::string_view coll, const Value& query, Value& update, bool upsert,
                              bool multi, bool by_id) const {
  WriteResult r;
  const std::string why = Run([&] {
    DocArg u = Need(ObjToMQ(update, true));
    if (!autoUpdateTime(DbName, coll, u.doc())) throw Refused{};
    const Bson ub = ToBson(u.doc());
    Bson filter = NewBson();
    if (by_id) {
      const std::string* text = query.text();
      AppendValue(filter.get(), "_id", text ? Value(StringTOBsonId(*text)) : query);
    } else {
      filter = ToBson(Need(ObjToMQ(query, true)).doc());
    }
    const Bson opts = NewBson();
    if (upsert) BSON_APPEND_BOOL(opts.get(), "upsert", true);
    FailAt("update", coll);
    const Conn c(*state_, DbName, coll);
    Reply reply;
    bson_error_t error;
    const bool done = multi ? mongoc_collection_update_many(c.get(), filter.get(), ub.get(),
                                                            opts.get(), reply.get(), &error)
                            : mongoc_collection_update_one(c.get(), filter.get(), ub.get(),
                                                           opts.get(), reply.get(), &error);
    if (!done) {
      state_->Log(by_id ? "UpdateByIdError" : "更新错误", error);
      r = WriteResult::Failed(error.message);
      return;
    }
    r.ok = true;
    r.matched = reply.Count("matchedCount");
    r.changed = reply.Count("modifiedCount");
    r.upserted = reply.Count("upsertedCount");
  });
  return Done(std::move(r), why);
}

WriteResult MongodbSim::Update(std::string_view coll, const Value& query, Value& update,
                               bool upsert, bool multi) const {
  return Write(coll, query, update, upsert, multi, false);
}

WriteResult MongodbSim::Update(std::string_view coll, const Value& query, const Value& update,
                               bool upsert, bool multi) const {
  Value copy = update;
  return Write(coll, query, copy, upsert, multi, false);
}

WriteResult MongodbSim::UpdateById(std::string_view coll, const Value& id, Value& update) const {
  return Write(coll, id, update, false, false, true);
}

WriteResult MongodbSim::UpdateById(std::string_view coll, const Value& id,
                                   const Value& update) const {
  Value copy = update;
  return Write(coll, id, copy, false, false, true);
}

DocResult MongodbSim::FindById(std::string_view coll, std::string_view id,
                               const Value& fields) const {
  DocResult r;
  const std::string why = Run([&] {
    const DocArg f = Need(ObjToMQ(fields, false));
    const std::optional<common::ObjectId> oid = common::ObjectId::FromHex(id);
    if (!oid) {
      LogLine("_id error the provided hex string is not a valid ObjectID");
      r.state = ReadState::kAbsent;
      return;
    }
    Bson filter = NewBson();
    AppendValue(filter.get(), "_id", Value(*oid));
    const Bson opts = NewBson();
    if (!f.doc().empty()) AppendValue(opts.get(), "projection", Value(f.doc()));
    BSON_APPEND_INT64(opts.get(), "limit", 1);
    BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
    FailAt("read", coll);
    const Conn c(*state_, DbName, coll);
    const Cursor cursor(
        mongoc_collection_find_with_opts(c.get(), filter.get(), opts.get(), nullptr));
    const bson_t* found = nullptr;
    const bool any = mongoc_cursor_next(cursor.get(), &found);
    if (bson_error_t error; mongoc_cursor_error(cursor.get(), &error)) {
      state_->Note(error);
      r.error = error.message;
      return;
    }
    if (any) r.doc = Value(FromBson(*found));
    r.state = any ? ReadState::kFound : ReadState::kAbsent;
  });
  if (!why.empty()) r = DocResult{Value(Document{}), ReadState::kFailed, why};
  return r;
}

ListResult MongodbSim::Find(std::string_view coll, const Value& query, const Value& sort,
                            const Value& fields, bool single, std::int64_t start,
                            std::int64_t limit) const {
  ListResult r;
  const std::string why = Run([&] {
    const DocArg f = Need(ObjToMQ(fields, false));
    const DocArg s = Need(ObjToMQ(sort, true));
    const DocArg q = Need(ObjToMQ(query, true));
    const Bson filter = ToBson(q.doc());
    const Bson opts = NewBson();
    if (!f.doc().empty()) AppendValue(opts.get(), "projection", Value(f.doc()));
    if (!s.doc().empty()) AppendValue(opts.get(), "sort", Value(s.doc()));
    if (single) {
      BSON_APPEND_INT64(opts.get(), "limit", 1);
      BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
    } else if (start >= 0) {
      BSON_APPEND_INT64(opts.get(), "skip", start);
      BSON_APPEND_INT64(opts.get(), "limit", limit);
    }
    FailAt("read", coll);
    const Conn c(*state_, DbName, coll);
    const Cursor cursor(
        mongoc_collection_find_with_opts(c.get(), filter.get(), opts.get(), nullptr));
    common::List docs;
    const bson_t* found = nullptr;
    while (mongoc_cursor_next(cursor.get(), &found)) docs.emplace_back(FromBson(*found));
    // A cursor that failed part-way gives nothing: a partial list would read as complete.
    if (bson_error_t error; mongoc_cursor_error(cursor.get(), &error)) {
      state_->Note(error);
      r.error = error.message;
      return;
    }
    r.state = docs.empty() ? ReadState::kAbsent : ReadState::kFound;
    if (single) {
      if (docs.empty()) docs.emplace_back(Document{});
      docs.resize(1);
    }
    r.docs = std::move(docs);
  });
  if (!why.empty()) r = ListResult{{}, ReadState::kFailed, why};
  return r;
}

DocResult MongodbSim::FindOneByField(std::string_view coll, const Value& query,
                                     const Value& fields) const {
  ListResult found = Find(coll, query, Value(), fields, true, -1, -1);
  if (!found.found()) return DocResult{Value(Document{}), found.state, std::move(found.error)};
  return DocResult{std::move(found.docs.front()), ReadState::kFound, {}};
}

WriteResult MongodbSim::EnsureIndex(std::string_view coll, std::string_view name,
                                    const Document& keys) const {
  WriteResult r;
  const std::string why = Run([&] {
    const Document command{
        {"createIndexes", Value(coll)},
        {"indexes",
         Value(common::List{Value(Document{{"key", Value(keys)}, {"name", Value(name)}})})}};
    const Bson b = ToBson(command);
    const Conn c(*state_, DbName, coll);
    Reply reply;
    bson_error_t error;
    if (!mongoc_collection_write_command_with_opts(c.get(), b.get(), nullptr, reply.get(),
                                                   &error)) {
      state_->Log("索引错误", error);
      r = WriteResult::Failed(error.message);
      return;
    }
    r.ok = true;
  });
  return Done(std::move(r), why);
}

}  // namespace store
