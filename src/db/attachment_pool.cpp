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
void AttachmentPool::detachAll(std::vector<KeptAttachment> atts, int timeoutSeconds) {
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
    releaseStatements(atts[i]);
    try {
      atts[i].att->detach(&st);
    } catch (const FbException&) {
      atts[i].att->release();  // a dead or cut link: let the client drop it
    }
    guards[i].release();
  }
  st.dispose();
}

void AttachmentPool::wakeFirst() {
  if (!waiters_.empty()) waiters_.front()->notify_one();
}

void AttachmentPool::wakeAll() {
  for (auto* w : waiters_) w->notify_one();
}

void AttachmentPool::startThreads() {
  if (stopping_) return;
  if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
  while (checkers_.size() < kCheckers) checkers_.emplace_back([this] { runChecks(); });
}

size_t AttachmentPool::roomFor(const ConnectionSettings& settings) const {
  return settings.poolSize > 0 && !closed_ ? static_cast<size_t>(settings.poolSize) : 0;
}

void AttachmentPool::takeKept(std::vector<KeptAttachment>& out) {
  out.insert(out.end(), idle_.begin(), idle_.end());
  out.insert(out.end(), unchecked_.begin(), unchecked_.end());
  idle_.clear();
  unchecked_.clear();
}

AttachmentPool::Loan AttachmentPool::take(const ConnectionSettings& settings) {
  std::vector<KeptAttachment> stale;
  Loan loan;
  {
    std::unique_lock lock(mutex_);
    if (!keyed_ || !key_.sameAttachment(settings)) {
      takeKept(stale);
      keyed_ = true;
      lent_ = 0;
      ++epoch_;
      wakeAll();  // borrowers of the old settings stop waiting
    }
    key_ = settings;  // its time limits and size too, as edited last
    const size_t room = roomFor(settings);
    // An idle one, or room to attach one: a check under way is not waited for.
    auto free = [&] { return !idle_.empty() || lent_ + inCheck() < room; };
    if (room > 0 && (!free() || !waiters_.empty())) {
      std::condition_variable turn;
      waiters_.push_back(&turn);
      checkWake_.notify_all();  // a check gathering more attachments waits no longer
      const auto start = std::chrono::steady_clock::now();
      for (;;) {
        if (closed_ || !key_.sameAttachment(settings) || (waiters_.front() == &turn && free())) break;
        const auto deadline = std::min(std::max(start, lastReturn_) + kBorrowWait, start + kBorrowQueueLimit);
        if (std::chrono::steady_clock::now() >= deadline) break;
        turn.wait_until(lock, deadline);
      }
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &turn));
      wakeFirst();  // the next in turn may go
    }
    // Settings changed while waiting: this loan belongs to no turn of the pool.
    if (key_.sameAttachment(settings)) {
      if (!idle_.empty()) {
        loan.kept = idle_.back();
        idle_.pop_back();
      }
      loan.epoch = epoch_;
      ++lent_;
    }
  }
  detachAll(std::move(stale), settings.waitSeconds());
  return loan;
}

void AttachmentPool::giveBack(const Loan& loan, IAttachment* att, const ConnectionSettings& settings, bool keep) {
  std::vector<KeptAttachment> closing;
  // What was kept with the loan's attachment stays with it; the borrower's own attach
  // comes with nothing.
  KeptAttachment kept = att && att == loan.kept.att ? loan.kept : KeptAttachment{att};
  // The borrower's read-only transaction ends and the next one starts here, on the
  // borrower's thread (after its reply), rather than one attachment after another in
  // a checker.
  if (att && keep && !renewReading(kept, watchdog_, settings.waitSeconds())) keep = false;
  {
    std::lock_guard lock(mutex_);
    const size_t room = roomFor(settings);
    const bool current = keyed_ && loan.epoch == epoch_ && key_.sameAttachment(settings);
    if (current && lent_ > 0) --lent_;
    lastReturn_ = std::chrono::steady_clock::now();
    if (att && keep && current && idle_.size() + inCheck() < room) {
      if (unchecked_.empty()) firstUnchecked_ = lastReturn_;
      unchecked_.push_back(kept);
      startThreads();
      checkWake_.notify_one();
      att = nullptr;
    }
    while (idle_.size() > room) {  // the pool was made smaller
      closing.push_back(idle_.front());
      idle_.erase(idle_.begin());
    }
    wakeFirst();  // one less lent: room for the first in turn
  }
  if (att) closing.push_back(kept);
  detachAll(std::move(closing), settings.waitSeconds());
}

void AttachmentPool::discard(Loan& loan, const ConnectionSettings& settings, bool silent) {
  std::vector<KeptAttachment> gone;
  if (loan.kept.att) gone.push_back(loan.kept);
  loan.kept = {};
  {
    std::lock_guard lock(mutex_);
    takeKept(gone);
    wakeFirst();
  }
  // After a silent call the others would not answer either: they get no time at all.
  detachAll(std::move(gone), silent ? 0 : settings.waitSeconds());
}

// A checker: takes every attachment that came back since the last look and checks
// them together; the clean ones become idle, the others are detached. While borrowers
// still find idle attachments it lets a few more come back first (kGatherWait).
void AttachmentPool::runChecks() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (unchecked_.empty() || checksHeld_ > 0) {
      checkWake_.wait(lock);
      continue;
    }
    const auto gatherEnd = firstUnchecked_ + kGatherWait;
    if (waiters_.empty() && !idle_.empty() && unchecked_.size() < std::max<size_t>(1, roomFor(key_) / 2) &&
        std::chrono::steady_clock::now() < gatherEnd) {
      checkWake_.wait_until(lock, gatherEnd);
      continue;
    }
    std::vector<KeptAttachment> batch;
    batch.swap(unchecked_);
    checking_ += batch.size();
    ++busy_;
    const uint64_t epoch = epoch_;
    const int wait = key_.waitSeconds();
    lock.unlock();
    const std::vector<SessionState> states = checkSessionState(batch, watchdog_, wait);
    lock.lock();
    const size_t room = roomFor(key_);
    const auto now = std::chrono::steady_clock::now();
    std::vector<KeptAttachment> closing, cut;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (states[i] == SessionState::Clean && epoch == epoch_ && idle_.size() < room) {
        idle_.push_back(Idle{batch[i], now});
        if (!batch[i].statements.empty()) wake_.notify_all();  // the reaper frees them once idle
      } else
        (states[i] == SessionState::Silent ? cut : closing).push_back(batch[i]);
    }
    checking_ -= batch.size();
    lastReturn_ = now;
    wakeFirst();
    lock.unlock();
    detachAll(std::move(closing), wait);
    detachAll(std::move(cut), 0);
    lock.lock();
    --busy_;
    checked_.notify_all();
  }
}

void AttachmentPool::reap() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<KeptAttachment> expired;
    std::vector<Idle> freeing;
    auto next = now + timeout_;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->since >= timeout_) {
        expired.push_back(*it);
        it = idle_.erase(it);
      } else if (!it->statements.empty() && now - it->since >= kStatementsIdle) {
        freeing.push_back(*it);
        it = idle_.erase(it);
      } else {
        next = std::min(next, it->since + (it->statements.empty() ? timeout_ : kStatementsIdle));
        ++it;
      }
    }
    if (!expired.empty() || !freeing.empty()) {
      const int wait = key_.waitSeconds();
      const uint64_t epoch = epoch_;
      ++busy_;
      lock.unlock();
      detachAll(std::move(expired), wait);
      freeStatements(std::move(freeing), epoch, wait);
      lock.lock();
      --busy_;
      checked_.notify_all();
      continue;
    }
    wake_.wait_until(lock, next);
  }
}

void AttachmentPool::freeStatements(std::vector<Idle> atts, uint64_t epoch, int timeoutSeconds) {
  if (atts.empty()) return;
  ThrowStatusWrapper st(fb_get_master_interface()->getStatus());
  std::vector<KeptAttachment> failed;
  for (auto it = atts.begin(); it != atts.end();) {
    releaseFixedStatements(*it);
    // The client defers a statement's free to the next packet on the link: a ping
    // carries it to the server now.
    Watchdog::Guard guard = watchdog_.watch(it->att, Watchdog::kNever, after(timeoutSeconds));
    bool ok = true;
    try {
      it->att->ping(&st);
    } catch (const FbException&) {
      ok = false;
    }
    if (guard.release()) ok = false;
    if (ok) {
      ++it;
    } else {
      failed.push_back(*it);
      it = atts.erase(it);
    }
  }
  st.dispose();
  {
    std::lock_guard lock(mutex_);
    const size_t room = roomFor(key_);
    for (Idle& a : atts) {
      if (stopping_ || epoch != epoch_ || idle_.size() + inCheck() >= room) {
        failed.push_back(a);
        continue;
      }
      auto at = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.since > a.since; });
      idle_.insert(at, a);
    }
    wakeFirst();
  }
  detachAll(std::move(failed), timeoutSeconds);
}

void AttachmentPool::closeAll() {
  std::vector<KeptAttachment> gone;
  int wait;
  {
    std::unique_lock lock(mutex_);
    ++checksHeld_;
    checked_.wait(lock, [&] { return busy_ == 0; });
    takeKept(gone);
    --checksHeld_;
    wait = key_.waitSeconds();
  }
  checkWake_.notify_all();
  detachAll(std::move(gone), wait);
}

void AttachmentPool::waitForChecks() {
  std::unique_lock lock(mutex_);
  checked_.wait_for(lock, std::chrono::seconds(key_.waitSeconds() * 2), [&] {
    return busy_ == 0 && (unchecked_.empty() || checkers_.empty() || stopping_);
  });
}

void AttachmentPool::shutdown() {
  std::thread reaper;
  std::vector<std::thread> checkers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    closed_ = true;
    reaper.swap(reaper_);
    checkers.swap(checkers_);
    wakeAll();
  }
  wake_.notify_all();
  checkWake_.notify_all();
  if (reaper.joinable()) reaper.join();
  for (auto& t : checkers) t.join();
  closeAll();
  watchdog_.shutdown();
}

size_t AttachmentPool::idleCount() {
  std::lock_guard lock(mutex_);
  return idle_.size() + inCheck();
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
