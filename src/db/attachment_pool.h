#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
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
// stay idle; an idle one closes after the idle time-out (a minute). Thread-safe; an
// attachment is used by its borrower's thread alone.
class AttachmentPool {
 public:
  static AttachmentPool& instance();

  // A kept attachment of these settings that still answers the server, or nullptr
  // (the caller attaches afresh). A kept attachment that the server dropped (server
  // restarted, link cut) is released, and with it every other one kept: they went the
  // same way.
  Firebird::IAttachment* take(const ConnectionSettings& settings);
  // Keeps the attachment for the next borrower of the same settings when there is
  // room; otherwise detaches it.
  void giveBack(Firebird::IAttachment* att, const ConnectionSettings& settings);

  // Detaches every idle attachment.
  void closeAll();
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
  std::condition_variable wake_;
  ConnectionSettings key_;
  bool keyed_ = false;
  std::vector<Idle> idle_;  // most recently returned last
  std::chrono::milliseconds timeout_{std::chrono::minutes(1)};
  bool reaper_ = false;
};

}  // namespace duna::db
