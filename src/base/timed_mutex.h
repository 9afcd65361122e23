#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace duna {

// A mutex whose lock can be waited for with a time limit on the steady clock, for
// std::unique_lock (lock, try_lock, try_lock_for, try_lock_until, unlock). Built on a
// mutex and a condition variable rather than std::timed_mutex, whose steady-clock wait
// (pthread_mutex_clocklock) ThreadSanitizer does not see: under it the lock looked
// never taken, so what it guards looked unguarded.
class TimedMutex {
 public:
  void lock() {
    std::unique_lock guard(m_);
    freed_.wait(guard, [this] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard guard(m_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& limit) {
    return try_lock_until(std::chrono::steady_clock::now() + limit);
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock guard(m_);
    if (!freed_.wait_until(guard, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard guard(m_);
      held_ = false;
    }
    freed_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable freed_;
  bool held_ = false;
};

}  // namespace duna
