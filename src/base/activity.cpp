/*
 * Keeps ticket, printer and request figures in one process-wide object behind a single mutex.
 * Recording calls change the figures under the lock and raise a change counter when the news is
 * worth showing at once. Reading calls hand out copies, so no caller holds a reference into the
 * shared state. Minute counts and reply samples sit in queues trimmed at the front as new ones
 * arrive.
 */
#include "base/activity.h"

#include <algorithm>

namespace duna {

Activity& Activity::instance() {
  static Activity a;
  return a;
}

// The reference points into a vector, so it holds only until another new name is added; callers
// finish with it while they still hold the lock.
Activity::PrinterFigures& Activity::printer(std::string_view name) {
  for (auto& p : printers_)
    if (p.name == name) return p;
  printers_.push_back({});
  printers_.back().name = std::string(name);
  return printers_.back();
}

void Activity::ticketPrinted(std::string_view name) {
  std::lock_guard lock(m_);
  ++printer(name).printed;
  ++changes_;
}

void Activity::ticketFailed(std::string_view name, std::string_view why) {
  std::lock_guard lock(m_);
  auto& p = printer(name);
  ++p.failed;
  // A job that failed on a printer that answered well before: its last word is the job's.
  if (p.state == PrinterState::Ok || p.state == PrinterState::NearEnd) {
    p.state = PrinterState::Error;
    p.status = std::string(why.substr(0, 300));
    p.statusAt = Clock::now();
  }
  ++changes_;
}

void Activity::ticketToBackup(std::string_view name) {
  std::lock_guard lock(m_);
  ++printer(name).toBackup;
  ++changes_;
}

void Activity::printerStatus(std::string_view name, PrinterState state, std::string_view words) {
  std::lock_guard lock(m_);
  auto& p = printer(name);
  if (p.state != state || p.status != words) ++changes_;
  p.state = state;
  p.status = std::string(words.substr(0, 300));
  p.statusAt = Clock::now();
}

std::vector<Activity::PrinterFigures> Activity::printers() const {
  std::lock_guard lock(m_);
  return printers_;
}

void Activity::request(Kind kind, std::chrono::microseconds took, Clock::time_point at) {
  // Whole minutes since the epoch. A time older than the newest minute is counted in that newest
  // one, which keeps the queue in ascending order.
  const int64_t minute = std::chrono::duration_cast<std::chrono::minutes>(at.time_since_epoch()).count();
  std::lock_guard lock(m_);
  if (minutes_.empty() || minutes_.back().epochMinute < minute) {
    minutes_.push_back({minute, 0});
    while (minutes_.size() > kMinutesKept) minutes_.pop_front();
  }
  ++minutes_.back().requests;
  if (kind == Kind::Other) return;
  auto& s = samples_[kind == Kind::Pooler ? 0 : 1];
  s.push_back({at, static_cast<float>(took.count() / 1000.0)});
  while (s.size() > kReplySamples) s.pop_front();
  if (kind == Kind::Orders) ++changes_;  // the pooler's steady traffic is not news
}

Activity::ReplyTimes Activity::replyTimes(Kind kind, Clock::time_point since) const {
  if (kind == Kind::Other) return {};
  std::vector<float> ms;
  {
    std::lock_guard lock(m_);
    for (const auto& s : samples_[kind == Kind::Pooler ? 0 : 1])
      if (s.at >= since) ms.push_back(s.ms);
  }
  // Sorted on a private copy after the lock is released. With 20 samples the 50th percentile is
  // the 10th value and the 95th is the 19th.
  std::sort(ms.begin(), ms.end());
  return {ms.size(), nearestRank(ms, 50), nearestRank(ms, 95)};
}

std::vector<Activity::Minute> Activity::requestsPerMinute(size_t minutes, Clock::time_point now) const {
  minutes = std::min(minutes, kMinutesKept);
  const int64_t current = std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()).count();
  std::vector<Minute> out;
  // One entry more than asked, for the current minute: 2 at minute 100 gives 98, 99 and 100, and
  // minute 99 lands at index 99 - 98 = 1. Minutes without requests stay 0.
  for (int64_t m = current - static_cast<int64_t>(minutes); m <= current; ++m) out.push_back({m, 0});
  std::lock_guard lock(m_);
  for (const auto& m : minutes_)
    if (m.epochMinute >= out.front().epochMinute && m.epochMinute <= current)
      out[static_cast<size_t>(m.epochMinute - out.front().epochMinute)].requests = m.requests;
  return out;
}

uint64_t Activity::changes() const {
  std::lock_guard lock(m_);
  return changes_;
}

}  // namespace duna
