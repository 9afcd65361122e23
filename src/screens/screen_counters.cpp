/*
 * Keeps running totals in process memory, one pair per screen name, and registers callbacks that
 * copy them out for the metrics. Both counting functions go through one adder and both callbacks
 * through one reader, and adder and reader hold the same mutex for the whole walk or update. The
 * totals start from zero with the process.
 */
#include "screens/screen_counters.h"

#include <map>
#include <mutex>

#include "base/metrics.h"

namespace duna::screens {

namespace {

struct Counts {
  uint64_t shown = 0, ready = 0;
};

std::mutex& countsMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, Counts, std::less<>>& counts() {
  static std::map<std::string, Counts, std::less<>> c;
  return c;
}

Metrics::LabeledCounts read(uint64_t Counts::*which) {
  std::lock_guard lock(countsMutex());
  Metrics::LabeledCounts out;
  for (const auto& [screen, c] : counts()) out.emplace_back(screen, c.*which);
  return out;
}

void add(std::string_view screen, uint64_t Counts::*which, uint64_t n) {
  std::lock_guard lock(countsMutex());
  // The map's transparent comparator finds a string_view without building a string; one is built
  // only for a screen's first count, which starts from zeros.
  auto it = counts().find(screen);
  if (it == counts().end()) it = counts().emplace(std::string(screen), Counts{}).first;
  it->second.*which += n;
}

}  // namespace

void countShown(std::string_view screen, uint64_t n) { add(screen, &Counts::shown, n); }
void countReady(std::string_view screen, uint64_t n) { add(screen, &Counts::ready, n); }

void registerScreenMetrics() {
  Metrics::instance().addLabeledCounter("srvdunapedido_screen_items_shown_total", "Items put on a kitchen screen.",
                                        "tela", [] { return read(&Counts::shown); });
  Metrics::instance().addLabeledCounter("srvdunapedido_screen_items_ready_total",
                                        "Items made ready on a kitchen screen (or through its JSON paths).", "tela",
                                        [] { return read(&Counts::ready); });
}

}  // namespace duna::screens
