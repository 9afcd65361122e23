#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace duna {

// Runs each task on a thread of its own: an idle worker when there is one, a new
// thread otherwise, so no task ever waits behind another. Workers idle for longer
// than idleLimit end.
class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idleLimit = std::chrono::seconds(60)) : idleLimit_(idleLimit) {}
  ~WorkerPool();  // waits for running tasks to end
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Throws std::system_error, with the task not taken, when no thread can be started.
  void run(std::function<void()> task);
  int threadCount() const;

 private:
  void workerLoop();

  const std::chrono::milliseconds idleLimit_;
  mutable std::mutex m_;
  std::condition_variable cv_, done_;
  std::deque<std::function<void()>> tasks_;
  int idle_ = 0;
  int threads_ = 0;
  bool stopping_ = false;
};

}  // namespace duna
