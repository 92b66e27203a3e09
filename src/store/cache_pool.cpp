/*
 * Lends out Redis connections and takes them back, keeping some parked for reuse. Get prefers a
 * parked connection, then opens a new one while max_open allows, then waits or fails; the Lease
 * returns its connection on destruction through GiveBack. Pool and leases share one State, so a
 * lease may outlive its CachePool. The mutex covers idle, open and waiting, while dialling,
 * liveness checks and most closing happen outside it.
 */
#include "store/cache_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "store/health.hpp"

namespace store {

struct CachePool::State {
  explicit State(PoolOptions o) : options(WithClock(std::move(o))) {}

  static PoolOptions WithClock(PoolOptions o) {
    // Filled in before options becomes const, so later code can call the clock without checking
    // it.
    if (!o.clock) o.clock = [] { return PoolOptions::Clock::now(); };
    return o;
  }

  struct Parked {
    Conn conn;
    PoolOptions::Clock::time_point since;
  };

  // Takes the idle connections that outlived the idle timeout out of the pool; the caller
  // closes them after unlocking.
  void TakeStale(std::vector<Conn>& out) {
    if (options.idle_timeout.count() <= 0) return;
    // The oldest entries sit at the back, so the scan stops at the first one young enough. With a
    // 240 s timeout at time 1000 the cutoff is 760: one parked at 750 goes, one at 770 stays.
    const auto cutoff = options.clock() - options.idle_timeout;
    while (!idle.empty() && idle.back().since < cutoff) {
      out.push_back(std::move(idle.back().conn));
      idle.pop_back();
      --open;
    }
  }

  void Note(std::string_view error) const {
    if (!options.health_name.empty()) NoteStoreError(options.health_name, error);
  }

  // Constant after construction, so it is read without holding mu.
  const PoolOptions options;
  mutable std::mutex mu;
  std::condition_variable freed;
  std::deque<Parked> idle;  // most recently parked first
  // Counts leased and parked connections and also those still being dialled; each path that gives
  // one up must lower it.
  int open = 0;
  int waiting = 0;
};

CachePool::CachePool(PoolOptions options) : state_(std::make_shared<State>(std::move(options))) {}

CachePool::~CachePool() = default;

const PoolOptions& CachePool::options() const {
  return state_->options;
}

CachePool::Stats CachePool::stats() const {
  std::lock_guard lock(state_->mu);
  return Stats{state_->open, static_cast<int>(state_->idle.size()), state_->waiting};
}

CachePool::Lease CachePool::Get() {
  State& s = *state_;
  const bool limited = s.options.wait_limit.count() > 0;
  // Fixed once per call, so being woken without getting a connection does not lengthen the total
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + s.options.wait_limit;
  std::vector<Conn> closing;  // closed outside the lock
  std::unique_lock lock(s.mu);
  for (;;) {
    s.TakeStale(closing);
    if (!s.idle.empty()) {
      // Taken out of idle under the lock, so no other caller can get it while LooksAlive checks it
      // unlocked.
      Conn conn = std::move(s.idle.front().conn);
      s.idle.pop_front();
      lock.unlock();
      closing.clear();
      if (conn.LooksAlive()) return Lease(state_, std::move(conn));
      // Died while parked (the server restarted or dropped it): close it and try again.
      closing.push_back(std::move(conn));
      closing.clear();
      lock.lock();
      --s.open;
      s.freed.notify_one();
      continue;
    }
    if (s.options.max_open <= 0 || s.open < s.options.max_open) {
      // The slot is reserved before dialling. With max_open 50 and 49 open, this caller makes it
      // 50, and another arriving during the dial finds the pool full.
      ++s.open;
      lock.unlock();
      closing.clear();
      std::string error;
      std::optional<Conn> conn = Conn::Dial(s.options.endpoint, s.options.dial, error);
      if (conn) return Lease(state_, std::move(*conn));
      s.Note(error);
      lock.lock();
      // The failed dial gives its slot back, and one waiter is woken to try for it.
      --s.open;
      s.freed.notify_one();
      return Lease(std::move(error));
    }
    if (!s.options.wait) return Lease(std::string(kPoolExhausted));
    ++s.waiting;
    bool timed_out = false;
    if (limited) {
      timed_out = s.freed.wait_until(lock, deadline) == std::cv_status::timeout;
    } else {
      s.freed.wait(lock);
    }
    --s.waiting;
    // A connection or slot may have come free just as the wait ran out; then the loop goes round
    // once more instead of failing.
    if (timed_out && s.idle.empty() && s.open >= s.options.max_open) {
      lock.unlock();
      s.Note(kPoolTimeout);
      return Lease(std::string(kPoolTimeout));
    }
  }
}

CachePool::Lease::Lease(std::shared_ptr<State> pool, Conn conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

CachePool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)),
      conn_(std::move(other.conn_)),
      error_(std::move(other.error_)) {
  // A moved-from optional still holds a value, so without this reset the other lease would give
  // back an emptied connection.
  other.conn_.reset();
}

CachePool::Lease& CachePool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    GiveBack();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    other.conn_.reset();
    error_ = std::move(other.error_);
  }
  return *this;
}

CachePool::Lease::~Lease() {
  GiveBack();
}

void CachePool::Lease::GiveBack() {
  // Failed, moved-from and already returned leases stop here, which keeps open from being lowered
  // twice.
  if (!conn_ || !pool_) return;
  State& s = *pool_;
  std::vector<Conn> closing;
  if (conn_->broken()) s.Note(conn_->error());
  {
    std::lock_guard lock(s.mu);
    // With max_idle 30 and 30 parked, the next one returned is closed; a max_idle of 0 parks none.
    if (conn_->broken() || static_cast<int>(s.idle.size()) >= s.options.max_idle) {
      closing.push_back(std::move(*conn_));
      --s.open;
    } else {
      s.idle.push_front(State::Parked{std::move(*conn_), s.options.clock()});
    }
    s.TakeStale(closing);
    // Either a parked connection or a free slot is now available, enough for one waiter.
    s.freed.notify_one();
  }
  conn_.reset();
  // Comes last and after the lock's scope, because it may destroy the State and its mutex.
  pool_.reset();
}

}  // namespace store
