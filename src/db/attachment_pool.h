#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "db/connection.h"
#include "db/watchdog.h"

namespace Firebird {
class IAttachment;
class IStatement;
}

namespace duna::db {

// Attachments kept open between requests: an attach costs a server round of 16-20 ms,
// a request's statements well under one. Connections borrow from here when their
// settings ask for a pool (ConnectionSettings::poolSize > 0) and give back when they
// close; an attachment comes back with no transaction and no session state (the
// connection checks that first).
//
// The pool is keyed by the settings of the last borrower: a borrow with other
// settings closes what was kept under the old ones, and loans of the old settings no
// longer count. At most poolSize attachments stay idle; an idle one closes after the
// idle time-out (a minute). When poolSize attachments are all lent, borrowers wait in
// turn (first come first) for one to come back, and go on waiting while attachments
// keep coming back: each wait for the next one is kBorrowWait at most, the whole wait
// kBorrowQueueLimit. Under a load that the kept attachments carry, requests then
// queue for them instead of paying an attach and a detach each (on two cores, 32 at
// once spent more on attaching than on their queries); only when none comes back
// (every kept one busy with long work) does a borrower attach an extra one (closed at
// its hand-back if there is no room). Every call to the
// server made here (liveness check, detach) is bounded by the settings' connect
// time-out. Thread-safe; an attachment is used by its borrower's thread alone.
class AttachmentPool {
 public:
  static AttachmentPool& instance();
  explicit AttachmentPool(Watchdog& watchdog);
  ~AttachmentPool();  // shutdown()
  AttachmentPool(const AttachmentPool&) = delete;
  AttachmentPool& operator=(const AttachmentPool&) = delete;

  static constexpr std::chrono::milliseconds kBorrowWait{50};
  static constexpr std::chrono::milliseconds kBorrowQueueLimit{2000};

  struct Loan {
    Firebird::IAttachment* att = nullptr;  // nullptr: none kept, the borrower attaches
    uint64_t epoch = 0;                    // the settings' turn the loan counts in
    // The statement that checks the attachment's session state, kept prepared with
    // it (nullptr: not prepared yet). It belongs to the attachment.
    Firebird::IStatement* sessionCheck = nullptr;
    // The kept attachment did not answer its check within the connect time-out: the
    // server is frozen or unreachable, and an attach would wait as long again.
    bool silent = false;
  };
  // Starts a loan: a kept attachment of these settings that still answers the server,
  // or none. A kept attachment that the server dropped (server restarted, link cut)
  // is released, and with it every other one kept: they went the same way. Every
  // take() is ended by one giveBack() of its loan.
  Loan take(const ConnectionSettings& settings);
  // Ends a loan. With `keep`, the attachment stays for the next borrower of the same
  // settings when there is room; otherwise it is detached. `att` may be nullptr (the
  // borrower's attach failed) and need not be the loan's own. `sessionCheck`, a
  // statement prepared on `att` (taken only with `att`), stays with it or is released
  // before it is detached.
  void giveBack(const Loan& loan, Firebird::IAttachment* att, const ConnectionSettings& settings, bool keep = true,
                Firebird::IStatement* sessionCheck = nullptr);

  // Detaches every idle attachment.
  void closeAll();
  // The end of the program, once no request runs: stops and joins the idle reaper,
  // detaches every kept attachment (all together within the connect time-out), and
  // ends the watchdog; nothing is kept afterwards. Call it after the last connection
  // closed (the application-wide one too), before the client library shuts down.
  void shutdown();
  size_t idleCount();
  size_t lentCount();
  void setIdleTimeout(std::chrono::milliseconds timeout);

 private:
  // An attachment and the statement kept prepared on it.
  struct Kept {
    Firebird::IAttachment* att;
    Firebird::IStatement* check = nullptr;
  };
  struct Idle : Kept {
    std::chrono::steady_clock::time_point since;
  };
  enum class Answer { Alive, Dropped, Silent };
  void reap();
  void detachAll(const std::vector<Kept>& atts, int timeoutSeconds);
  Answer check(Firebird::IAttachment* att, int timeoutSeconds);

  Watchdog& watchdog_;
  std::mutex mutex_;
  std::condition_variable wake_;      // the reaper
  std::condition_variable returned_;  // borrowers waiting for a kept attachment
  std::deque<uint64_t> waiters_;      // their turns, first come first
  uint64_t nextWaiter_ = 0;
  std::chrono::steady_clock::time_point lastReturn_;  // the last loan that ended
  size_t lent_ = 0;                   // loans of the current settings
  uint64_t epoch_ = 0;                // bumped when the settings change
  ConnectionSettings key_;
  bool keyed_ = false;
  std::vector<Idle> idle_;  // most recently returned last
  std::chrono::milliseconds timeout_{std::chrono::minutes(1)};
  std::thread reaper_;
  bool stopping_ = false;  // the reaper's end
  bool closed_ = false;    // after shutdown(): nothing is kept
};

}  // namespace duna::db
