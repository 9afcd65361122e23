/*
 * Preparation times go into one process-wide histogram labelled by screen, and recording and
 * registration both reach that same object, whichever runs first.
 */
#include "screens/prep_times.h"

#include <memory>

#include "base/metrics.h"

namespace duna::screens {

namespace {

// From half a minute to an hour: a kitchen's items take minutes.
std::shared_ptr<Metrics::Histogram>& histogram() {
  static auto h = std::make_shared<Metrics::Histogram>(
      std::vector<double>{30, 60, 120, 180, 300, 420, 600, 900, 1200, 1800, 2700, 3600});
  return h;
}

}  // namespace

// A negative duration counts as 0, so -5 lands in the lowest bucket, up to 30.
void observePrepTime(std::string_view screen, double seconds) { histogram()->observe(screen, seconds < 0 ? 0 : seconds); }

void registerPrepTimeMetrics() {
  Metrics::instance().addHistogram("srvdunapedido_screen_prep_seconds",
                                   "Seconds from sent to ready of the items made ready on a kitchen screen by this process.",
                                   "tela", histogram());
}

}  // namespace duna::screens
