// Threads that run request handlers. Handlers block on stores, so they never run on the socket
// threads; when every worker is busy the jobs wait in order, none is dropped.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace common {

class WorkerPool {
 public:
  // Threads are started as jobs need them, up to `max_threads`.
  explicit WorkerPool(std::size_t max_threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; false once the pool is stopped. A job that throws is contained and logged.
  bool Submit(std::function<void()> job);

  // Drops the jobs not yet started and ends the idle workers. A worker that is still running a
  // job is left to finish it on its own (the process may be ending past a stuck handler).
  void Stop();

  std::size_t Threads() const;

  struct State;  // shared with the workers, which may outlive the pool

 private:
  std::shared_ptr<State> state_;
};

}  // namespace common
