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
#include "db/session_check.h"
#include "db/watchdog.h"

namespace Firebird {
class IAttachment;
class IStatement;
}

namespace duna::db {

// Attachments kept open between requests: an attach costs a server round of 16-20 ms,
// a request's statements well under one. Connections borrow from here when their
// settings ask for a pool (ConnectionSettings::poolSize > 0) and give back when they
// close, with no transaction open.
//
// An attachment that comes back is lent again only once it is known to hold no
// session state of the request that used it. A checker thread of the pool finds that
// out for every attachment that came back since the last look, all in one read of
// the monitoring tables (checkSessionState); the borrower that gave it back does not
// wait for it. One with state left behind, or whose check failed, is detached. The
// read-only transaction that the borrower's plain queries read in is ended and the
// next one started as the attachment comes back (giveBack).
//
// The pool is keyed by the settings of the last borrower: a borrow with other
// settings closes what was kept under the old ones, and loans of the old settings no
// longer count. At most poolSize attachments are kept (idle, or in their check); an
// idle one closes after the idle time-out (a minute). A borrower takes an idle one;
// when there is none and fewer than poolSize are lent or kept, it attaches a fresh
// one rather than wait for a check. When poolSize attachments are all lent or in
// their check, borrowers wait in turn (first come first) for one to come out of its
// check clean, and go on waiting while attachments keep coming: each wait for the
// next one is kBorrowWait at most, the whole wait kBorrowQueueLimit. Under a load
// that the kept attachments carry, requests then queue for them instead of paying an
// attach and a detach each (on two cores, 32 at once spent more on attaching than on
// their queries); only when none comes (every kept one busy with long work) does a
// borrower attach an extra one (closed at its hand-back if there is no room).
//
// A lent attachment is not asked whether the server still has it: the borrower's
// first call (its transaction's start) tells, and Connection replaces it then
// (discard()). Every call to the server made here (checks, detach) is bounded by the
// settings' connect time-out. Thread-safe; an attachment is used by its borrower's
// thread alone, or by the checker while it is in its check.
class AttachmentPool {
 public:
  static AttachmentPool& instance();
  explicit AttachmentPool(Watchdog& watchdog);
  ~AttachmentPool();  // shutdown()
  AttachmentPool(const AttachmentPool&) = delete;
  AttachmentPool& operator=(const AttachmentPool&) = delete;

  static constexpr std::chrono::milliseconds kBorrowWait{50};
  // Checks run on this many threads at once (one monitoring read for each group).
  static constexpr size_t kCheckers = 2;
  // While borrowers still find idle attachments, a check waits this long at most for
  // more of them to come back (up to half the pool), so that one monitoring read
  // serves several.
  static constexpr std::chrono::milliseconds kGatherWait{2};
  static constexpr std::chrono::milliseconds kBorrowQueueLimit{2000};
  // An idle attachment's kept fixed statements are freed after this long, so that
  // another attachment's DDL on their tables goes through once the server is idle.
  static constexpr std::chrono::milliseconds kStatementsIdle{1000};

  struct Loan {
    // kept.att nullptr: none kept, the borrower attaches. What the pool keeps with the
    // attachment travels with it and comes back with it.
    KeptAttachment kept;
    uint64_t epoch = 0;  // the settings' turn the loan counts in
  };
  // Starts a loan: a kept attachment of these settings known to be clean, or none.
  // No call to the server. Every take() is ended by one giveBack() of its loan.
  Loan take(const ConnectionSettings& settings);
  // Ends a loan. With `keep`, the read-only transaction that the borrower used is
  // committed and the next one started (renewReading: two round trips, on the
  // caller's thread; a request module gives its attachment back once its reply is on
  // its way), then the attachment goes to its check and stays for the next borrower of
  // the same settings when there is room; otherwise it is detached.
  // `att` may be nullptr (the borrower's attach failed) or the borrower's own attach
  // in place of the loan's (which discard() ended).
  void giveBack(const Loan& loan, Firebird::IAttachment* att, const ConnectionSettings& settings, bool keep = true);
  // The loan's attachment failed its first call: the server dropped it, and with it
  // every other one kept (they went the same way), which are detached too; `silent`:
  // the server did not answer at all, and they are cut without waiting. The loan goes
  // on without an attachment (the borrower attaches afresh, or gives back nullptr).
  void discard(Loan& loan, const ConnectionSettings& settings, bool silent);

  // Detaches every kept attachment (waiting for a check under way to end).
  void closeAll();
  // Waits until the attachments that came back have been checked (for tests).
  void waitForChecks();
  // The end of the program, once no request runs: stops and joins the idle reaper and
  // the checker, detaches every kept attachment (all together within the connect
  // time-out), and ends the watchdog; nothing is kept afterwards. Call it after the
  // last connection closed (the application-wide one too), before the client library
  // shuts down.
  void shutdown();
  // Attachments kept and not lent: idle, or in their check.
  size_t idleCount();
  size_t lentCount();
  void setIdleTimeout(std::chrono::milliseconds timeout);

 private:
  struct Idle : KeptAttachment {
    std::chrono::steady_clock::time_point since;
  };
  void reap();
  // Frees the kept fixed statements of attachments taken out of idle_, and puts the
  // ones whose frees the server answered back (in order of `since`); the others are
  // detached (as are all when the settings changed meanwhile). Called without mutex_.
  void freeStatements(std::vector<Idle> atts, uint64_t epoch, int timeoutSeconds);
  void runChecks();
  void detachAll(std::vector<KeptAttachment> atts, int timeoutSeconds);
  size_t inCheck() const { return unchecked_.size() + checking_; }
  // How many may be kept under these settings (none once closed).
  size_t roomFor(const ConnectionSettings& settings) const;  // with mutex_ held
  // Moves every idle and unchecked attachment to `out`.
  void takeKept(std::vector<KeptAttachment>& out);  // with mutex_ held
  void startThreads();  // with mutex_ held
  void wakeFirst();     // with mutex_ held
  void wakeAll();       // with mutex_ held

  Watchdog& watchdog_;
  std::mutex mutex_;
  std::condition_variable wake_;      // the reaper
  std::condition_variable checkWake_;  // the checkers
  std::condition_variable checked_;   // the end of a check
  // Borrowers waiting for a kept attachment, first come first; each is woken alone,
  // when its turn may have come.
  std::deque<std::condition_variable*> waiters_;
  std::chrono::steady_clock::time_point lastReturn_;  // the last one that came out of its check
  size_t lent_ = 0;                   // loans of the current settings
  uint64_t epoch_ = 0;                // bumped when the settings change
  ConnectionSettings key_;
  bool keyed_ = false;
  std::vector<Idle> idle_;                  // checked clean, most recently checked last
  std::vector<KeptAttachment> unchecked_;   // came back, waiting for the checker
  size_t checking_ = 0;                     // in the checkers' hands
  int busy_ = 0;                            // checks (with their detaches) under way
  std::chrono::steady_clock::time_point firstUnchecked_;  // when unchecked_ last stopped being empty
  int checksHeld_ = 0;                      // closeAll() keeps the checker from starting one
  std::chrono::milliseconds timeout_{std::chrono::minutes(1)};
  std::thread reaper_;
  std::vector<std::thread> checkers_;
  bool stopping_ = false;  // the threads' end
  bool closed_ = false;    // after shutdown(): nothing is kept
};

}  // namespace duna::db
