#pragma once
#include <optional>
#include <string_view>

#include "service/router.h"

namespace duna {

// The operator's two paths, answered before any routing: they end in "/", so their
// last segment, the event name, is empty, and no event or pooler command can have
// that name.
inline constexpr std::string_view kHealthPath = "/health/";
inline constexpr std::string_view kMetricsPath = "/metrics/";

// A GET of one of the two paths: its outcome (for the health path, with `rest` to run
// where it may block). Anything else: nullopt.
std::optional<Router::Started> answerProbe(const HttpRequest& request, std::string_view path,
                                           const HttpServiceSettings& settings);

}  // namespace duna
