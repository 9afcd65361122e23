#include "db/attachment_pool.h"

#include <firebird/Interface.h>

#include <thread>

namespace duna::db {

using namespace Firebird;

AttachmentPool& AttachmentPool::instance() {
  // Never destroyed: request threads and the idle reaper may use it until the end.
  static AttachmentPool* const pool = new AttachmentPool();
  return *pool;
}

void AttachmentPool::detach(IAttachment* att) {
  ThrowStatusWrapper st(fb_get_master_interface()->getStatus());
  try {
    att->detach(&st);
  } catch (const FbException&) {
    att->release();  // a dead link: let the client drop it
  }
  st.dispose();
}

// One round trip to the server: a dropped attachment fails it.
bool AttachmentPool::alive(IAttachment* att) {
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
  return ok;
}

IAttachment* AttachmentPool::take(const ConnectionSettings& settings) {
  std::vector<IAttachment*> stale;
  IAttachment* att = nullptr;
  {
    std::unique_lock lock(mutex_);
    if (!keyed_ || !key_.sameAttachment(settings)) {
      for (auto& i : idle_) stale.push_back(i.att);
      idle_.clear();
      key_ = settings;
      keyed_ = true;
      lent_ = 0;
    }
    const size_t room = settings.poolSize > 0 ? static_cast<size_t>(settings.poolSize) : 0;
    const auto deadline = std::chrono::steady_clock::now() + kBorrowWait;
    while (idle_.empty() && lent_ >= room && key_.sameAttachment(settings))
      if (returned_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    if (!idle_.empty() && key_.sameAttachment(settings)) {
      att = idle_.back().att;
      idle_.pop_back();
    }
    ++lent_;
  }
  for (auto* a : stale) detach(a);
  if (att && !alive(att)) {
    detach(att);
    att = nullptr;
    std::vector<Idle> gone;
    {
      std::lock_guard lock(mutex_);
      gone.swap(idle_);
    }
    for (auto& i : gone) detach(i.att);
  }
  return att;
}

void AttachmentPool::giveBack(IAttachment* att, const ConnectionSettings& settings, bool keep) {
  std::vector<IAttachment*> closing;
  {
    std::lock_guard lock(mutex_);
    const size_t room = settings.poolSize > 0 ? static_cast<size_t>(settings.poolSize) : 0;
    const bool current = keyed_ && key_.sameAttachment(settings);
    if (current && lent_ > 0) --lent_;
    if (att && keep && current && !closed_ && idle_.size() < room) {
      idle_.push_back({att, std::chrono::steady_clock::now()});
      att = nullptr;
    }
    while (idle_.size() > room) {  // the pool was made smaller
      closing.push_back(idle_.front().att);
      idle_.erase(idle_.begin());
    }
    if (!reaper_.joinable() && !idle_.empty() && !closed_) reaper_ = std::thread([this] { reap(); });
  }
  returned_.notify_one();
  if (att) closing.push_back(att);
  for (auto* a : closing) detach(a);
}

void AttachmentPool::reap() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<IAttachment*> expired;
    auto next = now + timeout_;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->since >= timeout_) {
        expired.push_back(it->att);
        it = idle_.erase(it);
      } else {
        next = std::min(next, it->since + timeout_);
        ++it;
      }
    }
    if (!expired.empty()) {
      lock.unlock();
      for (auto* a : expired) detach(a);
      lock.lock();
      continue;
    }
    wake_.wait_until(lock, next);
  }
}

void AttachmentPool::shutdown() {
  std::thread reaper;
  {
    std::lock_guard lock(mutex_);
    stopping_ = closed_ = true;
    reaper.swap(reaper_);
  }
  wake_.notify_all();
  if (reaper.joinable()) reaper.join();
  closeAll();
}

void AttachmentPool::closeAll() {
  std::vector<Idle> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(idle_);
  }
  for (auto& i : gone) detach(i.att);
}

size_t AttachmentPool::idleCount() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void AttachmentPool::setIdleTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  timeout_ = timeout;
  wake_.notify_all();
}

}  // namespace duna::db
