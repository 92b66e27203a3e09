// Server-side sessions named by the "SESSIONID" cookie, held in memory only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/value.hpp"

namespace web {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Map from session id to its values. A node holds the very values handlers store: a document
// stored by reference (a DocRef value) is shared by every later request of the session.
//
// Every cookie-less request to a gated page makes a session, so the sessions that hold no user
// ("user" of kUserKey) are bounded: past the limit the oldest of them are removed at once.
class MemoryStore {
 public:
  explicit MemoryStore(std::chrono::seconds max_age, Clock clock = {});
  ~MemoryStore();
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  std::optional<common::Value> Get(const std::string& id, const std::string& key);
  void Set(const std::string& id, const std::string& key, common::Value value);
  void Del(const std::string& id, const std::string& key);
  void Add(const std::string& id);
  void Clear(const std::string& id);
  // Gives the node of `from` the id `to`; `from` no longer exists afterwards.
  void Move(const std::string& from, const std::string& to);
  bool Exist(const std::string& id) const;
  void SetMaxAge(std::chrono::seconds max_age);
  std::chrono::seconds MaxAge() const;
  std::size_t Size() const;
  // Sessions that hold no user.
  std::size_t Anonymous() const;
  void SetAnonymousLimit(std::size_t limit);

  // One sweep pass: removes every expired node.
  void Sweep();
  // Starts sweeping every 10 seconds on a thread of its own, until Stop (or the destructor).
  void Run();
  void Stop();

 private:
  struct Node {
    std::shared_mutex mu;
    std::map<std::string, common::Value> values;
    // Atomic so that reads, which refresh it, need only the node's shared lock.
    std::atomic<std::chrono::steady_clock::time_point> last_access;
    std::chrono::seconds max_age;
    // Its place among the sessions without a user (under the store's lock); none: it has one.
    std::optional<std::list<std::string>::iterator> anon;
  };
  using Nodes = std::map<std::string, std::shared_ptr<Node>>;
  std::chrono::steady_clock::time_point Now() const;
  bool Expired(const Node& node, std::chrono::steady_clock::time_point now) const;
  // Under the write lock.
  std::shared_ptr<Node> MakeNode(const std::string& id);
  void MarkAnonymous(Node& node, const std::string& id);
  void MarkUser(Node& node);
  Nodes::iterator Erase(Nodes::iterator it);

  Clock clock_;
  mutable std::shared_mutex mu_;
  Nodes nodes_;
  std::list<std::string> anon_;  // ids of the sessions without a user, oldest first
  std::size_t anon_limit_ = 10'000;
  std::chrono::seconds max_age_;

  std::mutex sweep_mu_;
  std::condition_variable sweep_cv_;
  bool stopping_ = false;
  std::thread sweeper_;
};

// The session cookie always carries HttpOnly and SameSite=Lax: scripts never read it and
// other sites' pages cannot send it with their requests; on a site served over HTTPS also
// Secure (Action::SetCookie), so that it never travels in clear text.
struct CookieOut {
  std::string name;
  std::string value;
  int max_age = 0;
  bool fresh = false;
};

// Finds or makes the session of a request; ids are HMAC-SHA1 hex over the client address, the
// time and random bytes, keyed with 16 random bytes drawn when the manager is made.
class Manager {
 public:
  explicit Manager(std::chrono::seconds max_age, Clock clock = {});

  MemoryStore& store() { return store_; }
  std::chrono::seconds MaxAge() const { return max_age_.load(); }
  void SetMaxAge(std::chrono::seconds max_age);

  struct Found {
    std::string id;
    CookieOut cookie;    // what the response must carry
    bool fresh = false;  // a new id was made
  };
  // cookie_value: the raw "SESSIONID" cookie of the request, if any.
  Found Session(const std::optional<std::string>& cookie_value, const std::string& remote);

  std::string NewId(const std::string& remote) const;

 private:
  std::mutex mu_;  // serialises the making of sessions
  std::string key_;
  std::atomic<std::chrono::seconds> max_age_;
  MemoryStore store_;
};

inline constexpr std::string_view kSessionCookie = "SESSIONID";
// The session key of the Session user, which the login gate tests.
inline constexpr std::string_view kUserKey = "user";

}  // namespace web
