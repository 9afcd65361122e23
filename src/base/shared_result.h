#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace duna {

// A result that costs something to get (a database round, a call to the print
// system) and that many callers ask for at once: it is kept for `maxAge`; past it the
// first caller gets it afresh while the others wait for that one (at most `waitLimit`,
// then they get `late()`). `get` must not throw.
template <class T>
class SharedResult {
 public:
  using Clock = std::chrono::steady_clock;
  SharedResult(Clock::duration maxAge, Clock::duration waitLimit) : maxAge_(maxAge), waitLimit_(waitLimit) {}

  // `fresh`: whether this call got the result itself (false: kept or another's).
  T get(const std::function<T()>& compute, const std::function<T()>& late, bool* fresh = nullptr) {
    if (fresh) *fresh = false;
    std::unique_lock lock(m_);
    if (value_ && Clock::now() - at_ < maxAge_) return *value_;
    if (busy_) {
      const unsigned long long round = rounds_;
      if (cv_.wait_for(lock, waitLimit_, [&] { return rounds_ != round; }) && value_) return *value_;
      return late();
    }
    busy_ = true;
    lock.unlock();
    T v = compute();
    lock.lock();
    value_ = v;
    at_ = Clock::now();
    busy_ = false;
    ++rounds_;
    cv_.notify_all();
    if (fresh) *fresh = true;
    return v;
  }

 private:
  const Clock::duration maxAge_, waitLimit_;
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<T> value_;
  Clock::time_point at_;
  bool busy_ = false;
  unsigned long long rounds_ = 0;
};

}  // namespace duna
