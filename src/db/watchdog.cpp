#include "db/watchdog.h"

#include <firebird/Interface.h>

#include <algorithm>

namespace duna::db {

using namespace Firebird;

Watchdog& Watchdog::instance() {
  // Never destroyed: request threads may hold guards until the end; the program ends
  // the thread with shutdown().
  static Watchdog* const dog = new Watchdog();
  return *dog;
}

Watchdog::~Watchdog() { shutdown(); }

Watchdog::Guard& Watchdog::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    release();
    dog_ = o.dog_;
    id_ = o.id_;
    o.dog_ = nullptr;
  }
  return *this;
}

bool Watchdog::Guard::release() {
  if (!dog_) return false;
  Watchdog* dog = dog_;
  dog_ = nullptr;
  return dog->release(id_);
}

Watchdog::Guard Watchdog::watch(IAttachment* att, Clock::time_point raiseAt, Clock::time_point abortAt) {
  if (!att || (raiseAt == kNever && abortAt == kNever)) return {};
  std::lock_guard lock(mutex_);
  if (stopped_) return {};
  const uint64_t id = nextId_++;
  entries_.emplace(id, Entry{att, raiseAt, abortAt});
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  // The thread sleeps until its earliest time; wake it only for an earlier one.
  if (std::min(raiseAt, abortAt) < sleepingUntil_) wake_.notify_one();
  return Guard(this, id);
}

bool Watchdog::release(uint64_t id) {
  // The thread calls the client under this lock, so once it is taken here nothing
  // acts on the attachment any more.
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  const bool acted = it->second.raised || it->second.aborted;
  entries_.erase(it);
  return acted;
}

void Watchdog::run() {
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    const auto now = Clock::now();
    Clock::time_point next = kNever;
    for (auto& [id, e] : entries_) {
      if (!e.aborted && e.abortAt <= now) {
        CheckStatusWrapper st(fb_get_master_interface()->getStatus());
        e.att->cancelOperation(&st, fb_cancel_abort);  // returns at once: it closes the socket
        st.dispose();
        e.aborted = true;
      } else if (!e.raised && e.raiseAt <= now) {
        CheckStatusWrapper st(fb_get_master_interface()->getStatus());
        e.att->cancelOperation(&st, fb_cancel_raise);  // a packet to the server, no answer awaited
        st.dispose();
        e.raised = true;
      }
      if (!e.raised) next = std::min(next, e.raiseAt);
      if (!e.aborted) next = std::min(next, e.abortAt);
    }
    sleepingUntil_ = next;
    if (next == kNever)
      wake_.wait(lock);
    else
      wake_.wait_until(lock, next);
    sleepingUntil_ = Clock::time_point::min();  // awake: a new guard need not wake it
  }
}

void Watchdog::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    entries_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace duna::db
