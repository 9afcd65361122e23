#pragma once
#include <optional>
#include <string_view>

#include "service/router.h"

namespace duna {

// Paths of a part of the program above the service (the kitchen screens), answered
// before any routing like the operator's probes: they end in "/" (or name one of a
// page's own files), so no event or pooler command can have their last segment as
// its name.
class PathHandler {
 public:
  virtual ~PathHandler() = default;
  // nullopt: not one of its paths; the request is routed as usual. Otherwise the
  // outcome, complete or with `rest` to run where it may block. `path` is the target's
  // path as sent (no query string), still percent-encoded.
  virtual std::optional<Router::Started> answer(const HttpRequest& request, std::string_view path) const = 0;
  // nullopt: not one of its paths. Otherwise whether a request to it may change state
  // (a browser's preflight from an origin not admitted is then refused).
  virtual std::optional<bool> changesState(std::string_view path) const = 0;
};

}  // namespace duna
