#pragma once
#include <atomic>

namespace duna {

// Whether the program is ending (the operator closed it, or SIGTERM/SIGINT came): the
// requests being answered then finish what they are doing and start nothing new.
// Process-wide, set once, never cleared.
inline std::atomic<bool>& programEndingFlag() {
  static std::atomic<bool> ending{false};
  return ending;
}
inline void markProgramEnding() { programEndingFlag().store(true, std::memory_order_release); }
inline bool programEnding() { return programEndingFlag().load(std::memory_order_acquire); }

}  // namespace duna
