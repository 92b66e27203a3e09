#include "common/worker_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.hpp"

namespace common {

struct WorkerPool::State {
  State(std::size_t max, std::size_t queued)
      : max_threads(std::max<std::size_t>(max, 1)), max_queued(std::max<std::size_t>(queued, 1)) {}

  const std::size_t max_threads;
  const std::size_t max_queued;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> threads;
  std::vector<bool> busy;  // by thread index
  std::size_t idle = 0;
  std::size_t starting = 0;  // threads made that have not taken a job yet
  bool stopped = false;
};

namespace {

void WorkerLoop(const std::shared_ptr<WorkerPool::State>& state, std::size_t index) {
  auto& s = *state;
  std::unique_lock lock(s.mu);
  --s.starting;
  for (;;) {
    ++s.idle;
    s.cv.wait(lock, [&] { return s.stopped || !s.jobs.empty(); });
    --s.idle;
    if (s.stopped) return;
    auto job = std::move(s.jobs.front());
    s.jobs.pop_front();
    s.busy[index] = true;
    lock.unlock();
    common::Catch(job);
    job = nullptr;  // its captures are released before the worker counts as idle
    lock.lock();
    s.busy[index] = false;
  }
}

}  // namespace

WorkerPool::WorkerPool(std::size_t max_threads, std::size_t max_queued)
    : state_(std::make_shared<State>(max_threads, max_queued)) {}

WorkerPool::~WorkerPool() {
  Stop();
}

bool WorkerPool::Submit(std::function<void()> job) {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) return false;
    // Jobs that an idle, a starting or a new worker is about to take do not count as waiting.
    const std::size_t takers = s.idle + s.starting + (s.max_threads - s.threads.size());
    if (s.jobs.size() >= takers + s.max_queued) return false;
    s.jobs.push_back(std::move(job));
    if (s.jobs.size() > s.idle + s.starting && s.threads.size() < s.max_threads) {
      const std::size_t index = s.threads.size();
      s.busy.push_back(false);
      ++s.starting;
      s.threads.emplace_back([state = state_, index] { WorkerLoop(state, index); });
      return true;
    }
  }
  // Woken outside the lock, the worker does not block at once on the mutex we still hold.
  s.cv.notify_one();
  return true;
}

void WorkerPool::Stop() {
  auto& s = *state_;
  std::vector<std::thread> idle;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) return;
    s.stopped = true;
    dropped.swap(s.jobs);
    for (std::size_t i = 0; i < s.threads.size(); ++i) {
      if (s.busy[i]) {
        s.threads[i].detach();
      } else {
        idle.push_back(std::move(s.threads[i]));
      }
    }
    s.threads.clear();
  }
  s.cv.notify_all();
  for (auto& t : idle) t.join();
}

std::size_t WorkerPool::Queued() const {
  std::lock_guard lock(state_->mu);
  return state_->jobs.size();
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads.size();
}

}  // namespace common
