#pragma once
#include <optional>
#include <string_view>

#include "service/router.h"

namespace duna {

// The operator's paths, answered before any routing: they end in "/", so their last
// segment, the event name, is empty, and no event or pooler command can have that name.
// /ready/ is for load balancers (can this server take orders and pooler commands now),
// /health/ for monitors (everything the server needs, printing included).
inline constexpr std::string_view kReadyPath = "/ready/";
inline constexpr std::string_view kHealthPath = "/health/";
inline constexpr std::string_view kMetricsPath = "/metrics/";

inline bool isProbePath(std::string_view path) {
  return path == kReadyPath || path == kHealthPath || path == kMetricsPath;
}

// A GET or HEAD of one of the paths: its outcome (for the ready and health paths, with
// `rest` to run where it may block; HEAD: the same without the body). Anything else
// (OPTIONS is answered before): nullopt.
std::optional<Router::Started> answerProbe(const HttpRequest& request, std::string_view path,
                                           const HttpServiceSettings& settings);

}  // namespace duna
