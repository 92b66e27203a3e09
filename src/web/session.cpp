/*
 * Creates, finds and expires sessions. Manager::Session gives a request its id, and that id names
 * a node in the store. Two levels of locks protect the data: mu_ covers the id map and max_age_,
 * while each node has a lock for its values. Reads and writes of values copy the node's shared_ptr
 * under mu_ and release mu_ first, so a busy session does not hold up the others. Expired nodes
 * leave when Get meets them or when a sweep does.
 */
#include "web/session.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <algorithm>

#include "common/codec.hpp"

namespace web {

MemoryStore::MemoryStore(std::chrono::seconds max_age, Clock clock)
    : clock_(std::move(clock)), max_age_(max_age) {}

// The flag is set under sweep_mu_ so that the sweeper cannot miss it between testing its predicate
// and sleeping. The thread uses this object, so it must be joined before the members go.
MemoryStore::~MemoryStore() {
  {
    std::lock_guard lock(sweep_mu_);
    stopping_ = true;
  }
  sweep_cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

std::chrono::steady_clock::time_point MemoryStore::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// The comparison is strict: with a max_age of 60 seconds, a node idle for exactly 60 is still
// alive. The limit was copied into the node when it was made, so a later SetMaxAge does not change
// it.
bool MemoryStore::Expired(const Node& node, std::chrono::steady_clock::time_point now) const {
  return now - node.last_access.load() > node.max_age;
}

std::optional<common::Value> MemoryStore::Get(const std::string& id, const std::string& key) {
  std::shared_ptr<Node> node;
  std::chrono::seconds store_age;
  {
    std::shared_lock lock(mu_);
    const auto it = nodes_.find(id);
    if (it == nodes_.end()) return std::nullopt;
    node = it->second;
    store_age = max_age_;
  }
  const auto now = Now();
  {
    std::shared_lock node_lock(node->mu);
    // A store age of zero or less turns expiry off for reads, whatever limit the node carries, and
    // leaves last_access alone.
    if (store_age.count() <= 0 || !Expired(*node, now)) {
      if (store_age.count() > 0) node->last_access = now;
      const auto v = node->values.find(key);
      if (v == node->values.end()) return std::nullopt;
      return v->second;
    }
  }
  // The node's lock is already released: Sweep takes mu_ first and the node's lock second, so the
  // reverse order here could deadlock. Comparing the pointer spares a new node that Add put under
  // the same id meanwhile.
  std::unique_lock lock(mu_);
  if (auto it = nodes_.find(id); it != nodes_.end() && it->second == node) nodes_.erase(it);
  return std::nullopt;
}

void MemoryStore::Set(const std::string& id, const std::string& key, common::Value value) {
  std::shared_ptr<Node> node;
  {
    std::unique_lock lock(mu_);
    auto& slot = nodes_[id];
    if (!slot) {
      slot = std::make_shared<Node>();
      slot->last_access = Now();
      slot->max_age = max_age_;
    }
    node = slot;
  }
  std::unique_lock node_lock(node->mu);
  node->values[key] = std::move(value);
  node->last_access = Now();
}

void MemoryStore::Del(const std::string& id, const std::string& key) {
  std::shared_ptr<Node> node;
  {
    std::shared_lock lock(mu_);
    const auto it = nodes_.find(id);
    if (it == nodes_.end()) return;
    node = it->second;
  }
  std::unique_lock node_lock(node->mu);
  node->values.erase(key);
  node->last_access = Now();
}

// An id already in use gets an empty node in place of its old one.
void MemoryStore::Add(const std::string& id) {
  auto node = std::make_shared<Node>();
  node->last_access = Now();
  std::unique_lock lock(mu_);
  node->max_age = max_age_;
  nodes_[id] = std::move(node);
}

void MemoryStore::Clear(const std::string& id) {
  std::unique_lock lock(mu_);
  nodes_.erase(id);
}

void MemoryStore::Move(const std::string& from, const std::string& to) {
  std::unique_lock lock(mu_);
  const auto it = nodes_.find(from);
  if (it == nodes_.end()) return;
  // The pointer is taken out before erase invalidates the iterator. A node already under `to` is
  // replaced.
  auto node = std::move(it->second);
  nodes_.erase(it);
  nodes_[to] = std::move(node);
}

bool MemoryStore::Exist(const std::string& id) const {
  std::shared_lock lock(mu_);
  return nodes_.count(id) > 0;
}

void MemoryStore::SetMaxAge(std::chrono::seconds max_age) {
  std::unique_lock lock(mu_);
  max_age_ = max_age;
}

std::chrono::seconds MemoryStore::MaxAge() const {
  std::shared_lock lock(mu_);
  return max_age_;
}

std::size_t MemoryStore::Size() const {
  std::shared_lock lock(mu_);
  return nodes_.size();
}

void MemoryStore::Sweep() {
  std::unique_lock lock(mu_);
  if (max_age_.count() == 0) return;
  const auto now = Now();
  int examined = 0, removed = 0;
  // The work under the write lock is bounded: a pass looks at no more than 21 nodes, in id order,
  // and stops after the sixth removal.
  for (auto it = nodes_.begin(); it != nodes_.end() && examined < 21 && removed < 6;) {
    ++examined;
    bool expired;
    {
      std::shared_lock node_lock(it->second->mu);
      expired = Expired(*it->second, now);
    }
    if (expired) {
      it = nodes_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
}

void MemoryStore::Run() {
  if (sweeper_.joinable()) return;
  sweeper_ = std::thread([this] {
    std::unique_lock lock(sweep_mu_);
    // A timeout returns false and leads to a sweep; true means stopping_ is set. The lock is
    // dropped during Sweep so that the destructor can set the flag meanwhile.
    while (!sweep_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return stopping_; })) {
      lock.unlock();
      Sweep();
      lock.lock();
    }
  });
}

namespace {

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so the loop goes on from what it has. An error
  // yields an empty string, never a partial one.
  while (got < n) {
    const ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r <= 0) return "";
    got += static_cast<std::size_t>(r);
  }
  return out;
}

}  // namespace

Manager::Manager(std::chrono::seconds max_age, Clock clock)
    : key_(RandomBytes(16)), max_age_(max_age), store_(max_age, std::move(clock)) {}

void Manager::SetMaxAge(std::chrono::seconds max_age) {
  max_age_ = max_age;
  store_.SetMaxAge(max_age);
}

std::string Manager::NewId(const std::string& remote) const {
  const std::string random = RandomBytes(24);
  if (random.empty() || key_.empty()) return "";  // the random source failed
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string text = remote + std::to_string(nanos) + random;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte becomes two digits, high half first: 0x3f gives '3' and 'f'. The 20 bytes of a SHA-1
  // digest make 40 characters.
  std::string id(2 * len, '0');
  for (unsigned i = 0; i < len; ++i) {
    id[2 * i] = kHex[digest[i] >> 4];
    id[2 * i + 1] = kHex[digest[i] & 15];
  }
  return id;
}

Manager::Found Manager::Session(const std::optional<std::string>& cookie_value,
                                const std::string& remote) {
  // A live session is found under the store's shared lock alone; only making a new one is
  // serialised, so that concurrent requests of logged-in operators do not queue here.
  const int age = static_cast<int>(max_age_.load().count());
  if (cookie_value) {
    // A value that cannot be decoded counts as no cookie. Exist tests presence only and does not
    // refresh the node.
    const std::string id = common::QueryUnescape(*cookie_value).value_or("");
    if (!id.empty() && store_.Exist(id)) {
      return {id, CookieOut{std::string(kSessionCookie), id, age, false}, false};
    }
  }
  std::lock_guard lock(mu_);
  std::string id = NewId(remote);
  store_.Add(id);
  return {id, CookieOut{std::string(kSessionCookie), id, age, true}, true};
}

}  // namespace web
