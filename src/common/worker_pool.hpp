// Threads that run jobs which wait on something (stores, nodes, mail). When every worker is busy
// the jobs wait in order, up to a bound: past it Submit refuses, so that a flood is answered at
// once instead of piling up memory and latency.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace common {

class WorkerPool {
 public:
  // Threads are started as jobs need them, up to `max_threads`; at most `max_queued` jobs wait.
  explicit WorkerPool(std::size_t max_threads, std::size_t max_queued = kDefaultQueue);
  static constexpr std::size_t kDefaultQueue = 1024;
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; false once the pool is stopped or its queue is full. A job that throws is
  // contained and logged.
  bool Submit(std::function<void()> job);

  // Drops the jobs not yet started and ends the idle workers. A worker that is still running a
  // job is left to finish it on its own (the process may be ending past a stuck handler).
  void Stop();

  std::size_t Threads() const;
  std::size_t Queued() const;

  struct State;  // shared with the workers, which may outlive the pool

 private:
  std::shared_ptr<State> state_;
};

}  // namespace common
