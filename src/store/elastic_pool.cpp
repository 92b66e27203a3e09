/*
 * Passes clients between takers, a bounded queue and an overflow list beside it, and runs delayed
 * tasks on one shared worker thread. Put fills the queue or, when it has no room, the overflow
 * list; Take empties the queue and moves the longest waiting client up into the freed place. Both
 * also sweep out clients whose deadline has passed, under the pool's mutex, and stop them after
 * releasing it, so a slow stop holds up no other taker.
 */
#include "store/elastic_pool.hpp"

#include <map>
#include <thread>

namespace store {

namespace {

void StopAll(std::deque<EsClientPtr>& clients) {
  for (auto& c : clients) {
    if (c) c->Stop();
  }
  clients.clear();
}

// One thread for every pool: the tasks are few (a hand-back that found no room, an emergency
// refill at most every 12 seconds per pool) and short.
class Background {
 public:
  static Background& Instance() {
    static Background instance;
    return instance;
  }

  void Post(std::function<void()> task, EsPool::Clock::time_point at) {
    {
      std::lock_guard lock(mu_);
      // A task posted during shutdown is dropped, as are those still queued then; one already
      // running is finished before the join returns.
      if (stopping_) return;
      tasks_.emplace(at, std::move(task));
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    }
    wake_.notify_one();
  }

  ~Background() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (tasks_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const auto first = tasks_.begin();
      if (first->first > EsPool::Clock::now()) {
        wake_.wait_until(lock, first->first);
        continue;
      }
      auto task = std::move(first->second);
      tasks_.erase(first);
      // Unlocked while the task runs, so that other threads, and the task itself, can call Post
      // without blocking on mu_.
      lock.unlock();
      try {
        task();
      } catch (...) {
        // Background work reports nothing; a failed refill only leaves the pool smaller.
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::multimap<EsPool::Clock::time_point, std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

void RunInBackground(std::function<void()> task, EsPool::Clock::time_point at) {
  Background::Instance().Post(std::move(task), at);
}

void EsPool::TakeExpired(std::deque<EsClientPtr>& out) {
  const auto now = Clock::now();
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    // A client without a deadline never expires. The test includes equality, so a sweep scheduled
    // for exactly the deadline finds its client.
    if (it->deadline && *it->deadline <= now) {
      out.push_back(std::move(it->client));
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<EsClientPtr> EsPool::Take(std::chrono::milliseconds wait) {
  std::deque<EsClientPtr> expired;
  std::optional<EsClientPtr> taken;
  {
    std::unique_lock lock(mu_);
    // An empty optional means the wait ran out; an optional holding null is a real entry whose
    // client is absent.
    if (!ready_.wait_for(lock, wait, [this] { return !queue_.empty(); })) return std::nullopt;
    taken = std::move(queue_.front());
    queue_.pop_front();
    TakeExpired(expired);
    if (!waiting_.empty()) {
      queue_.push_back(std::move(waiting_.front().client));
      waiting_.pop_front();
    }
  }
  StopAll(expired);
  return taken;
}

bool EsPool::Put(EsClientPtr client, std::optional<Clock::time_point> deadline) {
  std::deque<EsClientPtr> expired;
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    TakeExpired(expired);
    // Room alone is not enough: a newcomer must not overtake clients already waiting.
    if (queue_.size() < capacity_ && waiting_.empty()) {
      queue_.push_back(std::move(client));
      queued = true;
    } else if (capacity_ == 0) {
      expired.push_back(std::move(client));  // there will never be room
    } else {
      waiting_.push_back(Waiting{std::move(client), deadline});
    }
  }
  if (queued) ready_.notify_one();
  StopAll(expired);
  return queued;
}

void EsPool::DropExpired() {
  std::deque<EsClientPtr> expired;
  {
    std::lock_guard lock(mu_);
    TakeExpired(expired);
  }
  StopAll(expired);
}

std::size_t EsPool::Size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace store
