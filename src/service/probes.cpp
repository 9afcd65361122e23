/*
 * Answers GET requests for the two operator paths and returns nullopt for the rest. The metrics
 * text is filled in at once, while the health check is left in rest, which sets status and body
 * when it is run.
 */
#include "service/probes.h"


#include "base/metrics.h"

namespace duna {

std::optional<Router::Started> answerProbe(const HttpRequest& req, std::string_view path,
                                           const HttpServiceSettings& settings) {
  if (path != kHealthPath && path != kMetricsPath) return std::nullopt;
  if (req.method != "GET") return std::nullopt;
  Router::Started started;
  HttpResponse& res = started.outcome.response;
  res.headers.emplace_back("Access-Control-Allow-Origin", "*");
  res.headers.emplace_back("Cache-Control", "no-store");
  if (path == kMetricsPath) {
    res.headers.emplace_back("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    res.body = Metrics::instance().prometheusText();
    return started;
  }
  res.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  // The callback is copied, so the lambda does not depend on the settings reference.
  started.rest = [health = settings.health](RouteOutcome& out) {
    HealthState state;
    try {
      // Without a callback the reply is 200; one that throws gives 503.
      state = health ? health() : HealthState{true, "{\"status\":\"ok\"}"};
    } catch (...) {
      state = {false, "{\"status\":\"fail\"}"};
    }
    out.response.status = state.ok ? 200 : 503;
    out.response.body = std::move(state.json);
  };
  return started;
}

}  // namespace duna
