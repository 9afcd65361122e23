#include "service/worker_pool.h"

#include <pthread.h>

namespace duna {

WorkerPool::~WorkerPool() {
  Threads all;
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    all.splice(all.end(), threads_);
    all.splice(all.end(), ended_);
  }
  cv_.notify_all();
  // Idle workers end at once; busy ones after their task. Joined, so that what each
  // thread leaves behind (its thread-local state) is gone before the pool is.
  for (auto& t : all) t.join();
}

int WorkerPool::threadCount() const {
  std::lock_guard lock(m_);
  return static_cast<int>(running_);
}

void WorkerPool::setMaxThreads(size_t n) {
  std::lock_guard lock(m_);
  maxThreads_ = n;
}

bool WorkerPool::run(std::function<void()> task) {
  joinEnded();
  std::unique_lock lock(m_);
  if (stopping_) return false;
  if (idle_ > tasks_.size()) {
    tasks_.push_back(std::move(task));
    // Wake the worker after letting go of the lock, so it does not wake only to wait for it.
    lock.unlock();
    cv_.notify_one();
    return true;
  }
  if (running_ >= maxThreads_) return false;
  tasks_.push_back(std::move(task));
  auto self = threads_.emplace(threads_.end());
  try {
    *self = std::thread([this, self] { workerLoop(self); });
  } catch (...) {
    // No thread for it (the system's limit): the task is refused rather than left
    // queued for a worker that does not exist.
    threads_.erase(self);
    tasks_.pop_back();
    throw;
  }
  ++running_;
  return true;
}

void WorkerPool::joinEnded() {
  Threads ended;
  {
    std::lock_guard lock(m_);
    if (ended_.empty()) return;
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
}

void WorkerPool::workerLoop(Threads::iterator self) {
  pthread_setname_np(pthread_self(), "duna-worker");
  std::unique_lock lock(m_);
  while (true) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woken = cv_.wait_for(lock, idleLimit_, [&] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woken) break;
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // The session's own tasks catch what they run; this keeps the worker alive
      // for any other.
    }
    task = nullptr;
    lock.lock();
  }
  --running_;
  // Handed over to be joined; once the destructor took the list, it joins this one.
  if (!stopping_) ended_.splice(ended_.end(), threads_, self);
}

}  // namespace duna
