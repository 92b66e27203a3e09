/*
 * Runs queued jobs on a fixed set of workers and periodic jobs on a thread each, with one mutex
 * guarding the queue, the waiting keys and the flags. Queue adds a job and wakes one worker in
 * Loop, which runs it with the mutex released. Stop is final, since Start, Queue and Every refuse
 * once stopped_ is set.
 */
#include "common/background.hpp"

#include "common/log.hpp"

namespace common {

Background::~Background() {
  Stop();
}

void Background::Start(std::size_t threads, std::size_t max_queued) {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  max_queued_ = std::max<std::size_t>(max_queued, 1);
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    threads_.emplace_back([this] { Loop(); });
  }
}

bool Background::Queue(Job job) {
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopped_) return false;
    // Tested before the size limit, so a request for a waiting key succeeds even when the queue is
    // full.
    if (!job.key.empty() && waiting_keys_.contains(job.key)) return true;
    if (jobs_.size() >= max_queued_) {
      LogLine("background: queue full, job dropped " + job.key);
      return false;
    }
    if (!job.key.empty()) waiting_keys_.insert(job.key);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

bool Background::Post(std::function<void()> job) {
  return Queue(Job{{}, std::move(job)});
}

bool Background::PostOnce(std::string key, std::function<void()> job) {
  return Queue(Job{std::move(key), std::move(job)});
}

void Background::Every(std::chrono::milliseconds period, std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  threads_.emplace_back([this, period, job = std::move(job)] {
    std::unique_lock lock(mu_);
    do {
      lock.unlock();
      Catch(job);
      lock.lock();
    } while (!timer_cv_.wait_for(lock, period, [this] { return stopped_; }));
  });
}

void Background::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
    if (stopped_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // From here on a new request for the same key queues again: this run may have started
    // before the change that asked for it.
    if (!job.key.empty()) waiting_keys_.erase(job.key);
    lock.unlock();
    Catch(job.run);
    // Destroys what the job captured while the mutex is free; a captured object whose destructor
    // queues a job would deadlock under the lock.
    job.run = nullptr;
    lock.lock();
  }
}

void Background::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    jobs_.clear();
    waiting_keys_.clear();
    // The threads are joined outside the lock because workers need mu_ to leave Loop. A job must
    // not call Stop, as its thread would then join itself.
    threads.swap(threads_);
  }
  cv_.notify_all();
  timer_cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::size_t Background::Queued() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

Background& BackgroundTasks() {
  static Background tasks;
  return tasks;
}

}  // namespace common
