/*
 * Ranks a request's Origin by comparing normalised texts: the configured list first, then the
 * request's own scheme and Host.
 */
#include "service/origin_rule.h"

#include "base/text_codec.h"

namespace duna {

std::string normalOrigin(std::string_view origin) {
  std::string o = toLower(origin);
  while (!o.empty() && (o.back() == '/' || o.back() == ' ')) o.pop_back();
  auto dropPort = [&o](std::string_view scheme, std::string_view port) {
    if (o.rfind(scheme, 0) == 0 && o.size() > port.size() && o.compare(o.size() - port.size(), port.size(), port) == 0)
      o.resize(o.size() - port.size());
  };
  dropPort("http://", ":80");
  dropPort("https://", ":443");
  return o;
}

OriginStanding originStanding(const HttpRequest& req, const std::vector<std::string>& listed) {
  const std::string* origin = req.header("Origin");
  if (!origin) return OriginStanding::None;
  const std::string o = normalOrigin(*origin);
  // Tested before Host, so a server's own origin that is also listed counts as Listed.
  for (const auto& allowed : listed)
    if (allowed == "*" || normalOrigin(allowed) == o) return OriginStanding::Listed;
  const std::string* host = req.header("Host");
  if (host && !host->empty() && o == normalOrigin(req.scheme + "://" + *host)) return OriginStanding::Own;
  return OriginStanding::Foreign;
}

}  // namespace duna
