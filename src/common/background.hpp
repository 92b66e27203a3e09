// The background executor: work that no request waits for (cache purges, the mail sweep) runs
// here, on threads of its own, so that a burst of requests never delays it and it never takes a
// request's thread. Started once at start-up, stopped and joined at exit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace common {

class Background {
 public:
  Background() = default;
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Starts `threads` workers; at most `max_queued` jobs wait. A second call does nothing.
  void Start(std::size_t threads, std::size_t max_queued);

  // Queues a job; false when not started, stopped, or the queue is full (the job is dropped and
  // a line logged). A job that throws is contained and logged.
  bool Post(std::function<void()> job);
  // As Post, but a job whose key is already waiting is not queued twice (true: it will run).
  bool PostOnce(std::string key, std::function<void()> job);
  // Runs `job` now and then every `period` on a thread of its own, until Stop.
  void Every(std::chrono::milliseconds period, std::function<void()> job);

  // Drops the waiting jobs, lets the running ones finish and joins every thread.
  void Stop();

  std::size_t Queued() const;

 private:
  struct Job {
    std::string key;  // empty: not coalesced
    std::function<void()> run;
  };
  bool Queue(Job job);
  void Loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;        // workers: a job or the stop
  std::condition_variable timer_cv_;  // periodic jobs: the stop only
  std::deque<Job> jobs_;
  std::set<std::string, std::less<>> waiting_keys_;
  std::vector<std::thread> threads_;
  std::size_t max_queued_ = 0;
  bool started_ = false;
  bool stopped_ = false;
};

// The process's executor (started by main).
Background& BackgroundTasks();

}  // namespace common
