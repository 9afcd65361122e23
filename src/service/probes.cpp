/*
 * Answers the operator's paths: metrics at once from the counters, readiness and health through a
 * deferred `rest` that runs the configured check and turns its result into 200 or 503.
 */
#include "service/probes.h"

#include "base/metrics.h"
#include "base/text_codec.h"

namespace duna {

std::optional<Router::Started> answerProbe(const HttpRequest& req, std::string_view path,
                                           const HttpServiceSettings& settings) {
  if (!isProbePath(path)) return std::nullopt;
  const bool head = equalsNoCase(req.method, "HEAD");
  Router::Started started;
  RouteOutcome& out = started.outcome;
  HttpResponse& res = out.response;
  res.headers.emplace_back("Access-Control-Allow-Origin", "*");
  if (req.method != "GET" && !head) return std::nullopt;  // routed as before: no event has this name
  out.headOnly = head;
  out.probe = true;
  res.headers.emplace_back("Cache-Control", "no-store");
  if (path == kMetricsPath) {
    res.headers.emplace_back("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    res.body = Metrics::instance().prometheusText();
    return started;
  }
  res.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  const bool ready = path == kReadyPath;
  const auto& state = ready ? settings.ready : settings.health;
  // Captures copies of the check and the flag, and gets the outcome as an argument: `started` is
  // moved to the caller before this runs.
  started.rest = [state, ready](RouteOutcome& o) {
    HealthState s;
    try {
      // With no check configured the state counts as good; a check that throws becomes a 503
      // instead of an exception in the caller.
      s = state ? state() : HealthState{true, ready ? "{\"status\":\"ready\"}" : "{\"status\":\"ok\"}"};
    } catch (...) {
      s = {false, ready ? "{\"status\":\"not ready\"}" : "{\"status\":\"fail\"}"};
    }
    o.response.status = s.ok ? 200 : 503;
    o.response.body = std::move(s.json);
  };
  return started;
}

}  // namespace duna
