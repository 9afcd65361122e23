#include "service/worker_pool.h"

#include <pthread.h>

#include <thread>

namespace duna {

WorkerPool::~WorkerPool() {
  std::unique_lock lock(m_);
  stopping_ = true;
  cv_.notify_all();
  done_.wait(lock, [&] { return threads_ == 0; });
}

int WorkerPool::threadCount() const {
  std::lock_guard lock(m_);
  return threads_;
}

void WorkerPool::run(std::function<void()> task) {
  std::unique_lock lock(m_);
  tasks_.push_back(std::move(task));
  if (idle_ >= static_cast<int>(tasks_.size())) {
    // Wake the worker after letting go of the lock, so it does not wake only to wait for it.
    lock.unlock();
    cv_.notify_one();
    return;
  }
  ++threads_;
  try {
    std::thread([this] { workerLoop(); }).detach();
  } catch (...) {
    // No thread for it (the system's limit): the task is refused rather than left
    // queued for a worker that does not exist.
    --threads_;
    tasks_.pop_back();
    throw;
  }
}

void WorkerPool::workerLoop() {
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
      // A task's failure is its own; the worker goes on.
    }
    task = nullptr;
    lock.lock();
  }
  --threads_;
  done_.notify_all();
}

}  // namespace duna
