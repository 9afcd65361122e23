#include "db/attachment_pool.h"

#include <firebird/Interface.h>

#include <algorithm>

namespace duna::db {

using namespace Firebird;

namespace {

std::chrono::steady_clock::time_point after(int seconds) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

}  // namespace

AttachmentPool& AttachmentPool::instance() {
  // Never destroyed: request threads may use it until the end; the program ends it
  // with shutdown().
  static AttachmentPool* const pool = new AttachmentPool(Watchdog::instance());
  return *pool;
}

AttachmentPool::AttachmentPool(Watchdog& watchdog) : watchdog_(watchdog) {}

AttachmentPool::~AttachmentPool() { shutdown(); }

// Detaches each attachment; those the server has not let go of when the time is up
// are cut (a frozen server never answers a detach).
void AttachmentPool::detachAll(const std::vector<Kept>& atts, int timeoutSeconds) {
  if (atts.empty()) return;
  ThrowStatusWrapper st(fb_get_master_interface()->getStatus());
  std::vector<Watchdog::Guard> guards;
  guards.reserve(atts.size());
  if (timeoutSeconds <= 0) {
    // No time to give (the server did not answer): the links are cut here, in this
    // thread, before the calls below, which then fail at once. Left to the watchdog,
    // a cut would come from its thread while this one is inside the same attachment.
    for (const auto& k : atts) {
      try {
        k.att->cancelOperation(&st, fb_cancel_abort);
      } catch (const FbException&) {
      }
      guards.emplace_back();
    }
  } else {
    const auto deadline = after(timeoutSeconds);
    for (const auto& k : atts) guards.push_back(watchdog_.watch(k.att, Watchdog::kNever, deadline));
  }
  for (size_t i = 0; i < atts.size(); ++i) {
    if (atts[i].check) atts[i].check->release();
    try {
      atts[i].att->detach(&st);
    } catch (const FbException&) {
      atts[i].att->release();  // a dead or cut link: let the client drop it
    }
    guards[i].release();
  }
  st.dispose();
}

// One round trip to the server, within the time-out.
AttachmentPool::Answer AttachmentPool::check(IAttachment* att, int timeoutSeconds) {
  Watchdog::Guard guard = watchdog_.watch(att, Watchdog::kNever, after(timeoutSeconds));
  ThrowStatusWrapper st(fb_get_master_interface()->getStatus());
  const unsigned char items[] = {isc_info_attachment_id, isc_info_end};
  unsigned char buf[32] = {};
  bool ok = true;
  try {
    att->getInfo(&st, sizeof items, items, sizeof buf, buf);
    ok = buf[0] == isc_info_attachment_id;
  } catch (const FbException&) {
    ok = false;
  }
  st.dispose();
  if (guard.release()) return Answer::Silent;
  return ok ? Answer::Alive : Answer::Dropped;
}

AttachmentPool::Loan AttachmentPool::take(const ConnectionSettings& settings) {
  std::vector<Kept> stale;
  Loan loan;
  {
    std::unique_lock lock(mutex_);
    if (!keyed_ || !key_.sameAttachment(settings)) {
      for (auto& i : idle_) stale.push_back(i);
      idle_.clear();
      key_ = settings;
      keyed_ = true;
      lent_ = 0;
      ++epoch_;
      returned_.notify_all();  // borrowers of the old settings stop waiting
    }
    const size_t room = settings.poolSize > 0 && !closed_ ? static_cast<size_t>(settings.poolSize) : 0;
    auto free = [&] { return !idle_.empty() || lent_ < room; };
    if (room > 0 && (!free() || !waiters_.empty())) {
      const uint64_t me = nextWaiter_++;
      waiters_.push_back(me);
      const auto start = std::chrono::steady_clock::now();
      for (;;) {
        if (closed_ || !key_.sameAttachment(settings) || (waiters_.front() == me && free())) break;
        const auto deadline = std::min(std::max(start, lastReturn_) + kBorrowWait, start + kBorrowQueueLimit);
        if (std::chrono::steady_clock::now() >= deadline) break;
        returned_.wait_until(lock, deadline);
      }
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), me));
      returned_.notify_all();  // the next in turn may go
    }
    // Settings changed while waiting: this loan belongs to no turn of the pool.
    if (key_.sameAttachment(settings)) {
      if (!idle_.empty()) {
        loan.att = idle_.back().att;
        loan.sessionCheck = idle_.back().check;
        idle_.pop_back();
      }
      loan.epoch = epoch_;
      ++lent_;
    }
  }
  detachAll(stale, settings.waitSeconds());
  if (!loan.att) return loan;
  const Answer answer = check(loan.att, settings.waitSeconds());
  if (answer == Answer::Alive) return loan;
  std::vector<Kept> gone{{loan.att, loan.sessionCheck}};
  loan.att = nullptr;
  loan.sessionCheck = nullptr;
  loan.silent = answer == Answer::Silent;
  {
    std::lock_guard lock(mutex_);
    for (auto& i : idle_) gone.push_back(i);
    idle_.clear();
  }
  // After a silent check the others would not answer either: they get no time at all.
  detachAll(gone, loan.silent ? 0 : settings.waitSeconds());
  return loan;
}

void AttachmentPool::giveBack(const Loan& loan, IAttachment* att, const ConnectionSettings& settings, bool keep,
                              IStatement* sessionCheck) {
  std::vector<Kept> closing;
  {
    std::lock_guard lock(mutex_);
    const size_t room = settings.poolSize > 0 && !closed_ ? static_cast<size_t>(settings.poolSize) : 0;
    const bool current = keyed_ && loan.epoch == epoch_ && key_.sameAttachment(settings);
    if (current && lent_ > 0) --lent_;
    lastReturn_ = std::chrono::steady_clock::now();
    if (att && keep && current && idle_.size() < room) {
      idle_.push_back({{att, sessionCheck}, std::chrono::steady_clock::now()});
      att = nullptr;
    }
    while (idle_.size() > room) {  // the pool was made smaller
      closing.push_back(idle_.front());
      idle_.erase(idle_.begin());
    }
    if (!reaper_.joinable() && !idle_.empty()) reaper_ = std::thread([this] { reap(); });
  }
  returned_.notify_all();  // the first in turn takes it
  if (att) closing.push_back({att, sessionCheck});
  detachAll(closing, settings.waitSeconds());
}

void AttachmentPool::reap() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<Kept> expired;
    auto next = now + timeout_;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->since >= timeout_) {
        expired.push_back(*it);
        it = idle_.erase(it);
      } else {
        next = std::min(next, it->since + timeout_);
        ++it;
      }
    }
    if (!expired.empty()) {
      const int wait = key_.waitSeconds();
      lock.unlock();
      detachAll(expired, wait);
      lock.lock();
      continue;
    }
    wake_.wait_until(lock, next);
  }
}

void AttachmentPool::closeAll() {
  std::vector<Kept> gone;
  int wait;
  {
    std::lock_guard lock(mutex_);
    for (auto& i : idle_) gone.push_back(i);
    idle_.clear();
    wait = key_.waitSeconds();
  }
  detachAll(gone, wait);
}

void AttachmentPool::shutdown() {
  std::thread reaper;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    closed_ = true;
    reaper.swap(reaper_);
  }
  wake_.notify_all();
  returned_.notify_all();
  if (reaper.joinable()) reaper.join();
  closeAll();
  watchdog_.shutdown();
}

size_t AttachmentPool::idleCount() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

size_t AttachmentPool::lentCount() {
  std::lock_guard lock(mutex_);
  return lent_;
}

void AttachmentPool::setIdleTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  timeout_ = timeout;
  wake_.notify_all();
}

}  // namespace duna::db
