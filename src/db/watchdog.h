#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace Firebird {
class IAttachment;
}

namespace duna::db {

// Time limits on calls into the Firebird client, which has none of its own once a
// server has accepted the link: a frozen server keeps a call waiting for ever.
//
// While a Guard lives, its attachment is watched. At `raiseAt` the running operation
// is cancelled as a client would cancel it (fb_cancel_raise): a server that answers
// stops the statement and the call fails with the server's cancel message. At
// `abortAt` the link itself is cut (fb_cancel_abort): the call fails at once with a
// network error, whatever the server does; that is the end of the attachment. One
// thread serves every guard of the process; it is started at the first guard and
// ended by shutdown().
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNever = Clock::time_point::max();

  static Watchdog& instance();
  Watchdog() = default;
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : dog_(o.dog_), id_(o.id_) { o.dog_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { release(); }
    // Stops watching; true when the watchdog acted on the attachment (cancelled or
    // cut): the attachment is then not to be kept.
    bool release();

   private:
    friend class Watchdog;
    Guard(Watchdog* dog, uint64_t id) : dog_(dog), id_(id) {}
    Watchdog* dog_ = nullptr;
    uint64_t id_ = 0;
  };

  // A guard that does nothing when both times are kNever or after shutdown().
  Guard watch(Firebird::IAttachment* att, Clock::time_point raiseAt, Clock::time_point abortAt);
  // Ends the thread (it acts on nothing afterwards; guards then do nothing).
  void shutdown();

 private:
  struct Entry {
    Firebird::IAttachment* att;
    Clock::time_point raiseAt, abortAt;
    bool raised = false, aborted = false;
  };
  void run();
  bool release(uint64_t id);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<uint64_t, Entry> entries_;
  uint64_t nextId_ = 1;
  Clock::time_point sleepingUntil_ = kNever;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace duna::db
