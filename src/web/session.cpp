#include "web/session.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <algorithm>

#include "common/codec.hpp"

namespace web {

MemoryStore::MemoryStore(std::chrono::seconds max_age, Clock clock)
    : clock_(std::move(clock)), max_age_(max_age) {}

MemoryStore::~MemoryStore() {
  Stop();
}

void MemoryStore::Stop() {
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

bool MemoryStore::Expired(const Node& node, std::chrono::steady_clock::time_point now) const {
  return now - node.last_access.load() > node.max_age;
}

std::shared_ptr<MemoryStore::Node> MemoryStore::MakeNode(const std::string& id) {
  auto node = std::make_shared<Node>();
  node->last_access = Now();
  node->max_age = max_age_;
  auto& slot = nodes_[id];
  if (slot && slot->anon) anon_.erase(*slot->anon);
  slot = node;
  MarkAnonymous(*node, id);
  return node;
}

void MemoryStore::MarkAnonymous(Node& node, const std::string& id) {
  if (node.anon) return;
  node.anon = anon_.insert(anon_.end(), id);
  // The oldest sessions without a user give way; the one just marked is the newest.
  while (anon_.size() > std::max<std::size_t>(anon_limit_, 1)) {
    const auto it = nodes_.find(anon_.front());
    if (it == nodes_.end()) {
      anon_.pop_front();
    } else {
      Erase(it);
    }
  }
}

void MemoryStore::MarkUser(Node& node) {
  if (!node.anon) return;
  anon_.erase(*node.anon);
  node.anon.reset();
}

MemoryStore::Nodes::iterator MemoryStore::Erase(Nodes::iterator it) {
  if (it->second->anon) anon_.erase(*it->second->anon);
  it->second->anon.reset();
  return nodes_.erase(it);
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
    if (store_age.count() <= 0 || !Expired(*node, now)) {
      if (store_age.count() > 0) node->last_access = now;
      const auto v = node->values.find(key);
      if (v == node->values.end()) return std::nullopt;
      return v->second;
    }
  }
  std::unique_lock lock(mu_);
  if (auto it = nodes_.find(id); it != nodes_.end() && it->second == node) Erase(it);
  return std::nullopt;
}

void MemoryStore::Set(const std::string& id, const std::string& key, common::Value value) {
  std::shared_ptr<Node> node;
  {
    std::unique_lock lock(mu_);
    const auto it = nodes_.find(id);
    node = it != nodes_.end() ? it->second : MakeNode(id);
    if (key == kUserKey) MarkUser(*node);
  }
  std::unique_lock node_lock(node->mu);
  node->values[key] = std::move(value);
  node->last_access = Now();
}

void MemoryStore::Del(const std::string& id, const std::string& key) {
  std::shared_ptr<Node> node;
  {
    std::unique_lock lock(mu_);
    const auto it = nodes_.find(id);
    if (it == nodes_.end()) return;
    node = it->second;
    if (key == kUserKey) MarkAnonymous(*node, id);
  }
  std::unique_lock node_lock(node->mu);
  node->values.erase(key);
  node->last_access = Now();
}

void MemoryStore::Add(const std::string& id) {
  std::unique_lock lock(mu_);
  MakeNode(id);
}

void MemoryStore::Clear(const std::string& id) {
  std::unique_lock lock(mu_);
  if (const auto it = nodes_.find(id); it != nodes_.end()) Erase(it);
}

void MemoryStore::Move(const std::string& from, const std::string& to) {
  std::unique_lock lock(mu_);
  const auto it = nodes_.find(from);
  if (it == nodes_.end() || from == to) return;
  auto node = std::move(it->second);
  nodes_.erase(it);
  if (const auto old = nodes_.find(to); old != nodes_.end()) Erase(old);
  if (node->anon) **node->anon = to;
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

std::size_t MemoryStore::Anonymous() const {
  std::shared_lock lock(mu_);
  return anon_.size();
}

void MemoryStore::SetAnonymousLimit(std::size_t limit) {
  std::unique_lock lock(mu_);
  anon_limit_ = limit;
}

void MemoryStore::Sweep() {
  std::unique_lock lock(mu_);
  if (max_age_.count() == 0) return;
  const auto now = Now();
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    bool expired;
    {
      std::shared_lock node_lock(it->second->mu);
      expired = Expired(*it->second, now);
    }
    it = expired ? Erase(it) : std::next(it);
  }
}

void MemoryStore::Run() {
  if (sweeper_.joinable()) return;
  sweeper_ = std::thread([this] {
    std::unique_lock lock(sweep_mu_);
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
