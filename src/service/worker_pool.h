#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace duna {

// Runs each task on a thread of its own: an idle worker when there is one, a new
// thread otherwise, so no task ever waits behind another; at most maxThreads of them.
// Workers idle for longer than idleLimit end. Every thread is joined, by the next
// run() after it ended or by the destructor, so none outlives the pool.
class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads = 256, std::chrono::milliseconds idleLimit = std::chrono::seconds(60))
      : maxThreads_(maxThreads), idleLimit_(idleLimit) {}
  ~WorkerPool();  // waits for running tasks to end and joins every thread
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // false, with the task not taken, when maxThreads tasks are running already (or
  // the pool is going away). Throws std::system_error, with the task not taken, when
  // no thread can be started.
  [[nodiscard]] bool run(std::function<void()> task);
  void setMaxThreads(size_t n);
  int threadCount() const;

 private:
  using Threads = std::list<std::thread>;
  void workerLoop(Threads::iterator self);
  void joinEnded();

  size_t maxThreads_;
  const std::chrono::milliseconds idleLimit_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  Threads threads_;  // every thread started and not joined yet
  Threads ended_;    // those whose loop has ended, to be joined
  size_t idle_ = 0;
  size_t running_ = 0;  // threads whose loop has not ended
  bool stopping_ = false;
};

}  // namespace duna
