#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "db/connection.h"

namespace Firebird {
class IAttachment;
}

namespace duna::db {

// Attachments kept open between requests: an attach costs a server round of 16-20 ms,
// a request's statements well under one. Connections borrow from here when their
// settings ask for a pool (ConnectionSettings::poolSize > 0) and give back when they
// close; an attachment comes back with no transaction and no session state (the
// connection checks that first).
//
// The pool is keyed by the settings of the last borrower: a borrow or a hand-back with
// other settings closes what was kept under the old ones. At most poolSize attachments
// stay idle; an idle one closes after the idle time-out (a minute). When poolSize
// attachments are all lent, a borrower waits a short while (kBorrowWait) for one to
// come back before it attaches an extra one (closed at its hand-back if there is no
// room): a burst of requests then shares the kept attachments instead of attaching
// and detaching for each. Thread-safe; an attachment is used by its borrower's thread
// alone.
class AttachmentPool {
 public:
  static AttachmentPool& instance();

  static constexpr std::chrono::milliseconds kBorrowWait{50};

  // Starts a loan: a kept attachment of these settings that still answers the server,
  // or nullptr (the caller attaches afresh). A kept attachment that the server dropped
  // (server restarted, link cut) is released, and with it every other one kept: they
  // went the same way. Every take() is ended by one giveBack().
  Firebird::IAttachment* take(const ConnectionSettings& settings);
  // Ends a loan. With `keep`, the attachment stays for the next borrower of the same
  // settings when there is room; otherwise it is detached. `att` may be nullptr (the
  // caller's attach failed).
  void giveBack(Firebird::IAttachment* att, const ConnectionSettings& settings, bool keep = true);

  // Detaches every idle attachment.
  void closeAll();
  // The end of the program, once no request runs: stops and joins the idle reaper and
  // detaches every kept attachment; nothing is kept afterwards. Call it after the last
  // connection closed, before the client library shuts down.
  void shutdown();
  size_t idleCount();
  void setIdleTimeout(std::chrono::milliseconds timeout);

 private:
  AttachmentPool() = default;
  struct Idle {
    Firebird::IAttachment* att;
    std::chrono::steady_clock::time_point since;
  };
  void reap();
  static void detach(Firebird::IAttachment* att);
  static bool alive(Firebird::IAttachment* att);

  std::mutex mutex_;
  std::condition_variable wake_;      // the reaper
  std::condition_variable returned_;  // borrowers waiting for a kept attachment
  size_t lent_ = 0;                   // loans of the current settings
  ConnectionSettings key_;
  bool keyed_ = false;
  std::vector<Idle> idle_;  // most recently returned last
  std::chrono::milliseconds timeout_{std::chrono::minutes(1)};
  std::thread reaper_;
  bool stopping_ = false;  // the reaper's end
  bool closed_ = false;    // after shutdown(): nothing is kept
};

}  // namespace duna::db
