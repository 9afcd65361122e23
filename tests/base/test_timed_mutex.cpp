// The lock with a time limit of the print and order-code locks: held, it keeps others
// out for their limit and no longer; released, it goes to the one waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/timed_mutex.h"

using namespace duna;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(TimedMutex, WaitsItsLimitWhileHeldAndGetsItWhenReleased) {
  TimedMutex m;
  std::unique_lock held(m);
  std::atomic<bool> waiting{false};
  bool refused = true, got = false, otherThread = true;
  Clock::duration refusedAfter{};
  std::thread other([&] {
    otherThread = m.try_lock();
    const auto t0 = Clock::now();
    refused = !m.try_lock_for(milliseconds(100));
    refusedAfter = Clock::now() - t0;
    waiting = true;
    std::unique_lock later(m, milliseconds(5000));  // released meanwhile
    got = later.owns_lock();
  });
  while (!waiting) std::this_thread::sleep_for(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(20));
  held.unlock();
  other.join();
  EXPECT_FALSE(otherThread);
  EXPECT_TRUE(refused);
  EXPECT_GE(refusedAfter, milliseconds(100));
  EXPECT_LT(refusedAfter, milliseconds(2000));
  EXPECT_TRUE(got);
  EXPECT_TRUE(m.try_lock());  // the waiter released it on its way out
  m.unlock();
}
