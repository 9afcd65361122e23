/*
 * Counts the reply before looking at its status, so successes reach the metrics too, and builds a
 * line only for failures.
 */
#include "service/reply_report.h"

#include "base/metrics.h"

namespace duna {

namespace {
constexpr size_t kBodyShown = 300;
}

void reportReply(int status, const HttpRequest* request, const std::string& client, std::string_view body) {
  Metrics::instance().countReply(status);
  if (status < 400) return;
  std::string line = std::to_string(status);
  if (request) {
    const std::string_view target = request->pathAndQuery();
    // The client chooses both lengths, so the method is cut to 16 characters and the path to 200.
    line.append(" ").append(request->method.substr(0, 16)).append(" ").append(target.substr(0, target.find('?')).substr(0, 200));
  }
  line.append(" from ").append(client);
  if (!body.empty()) {
    line.append(": ").append(body.substr(0, kBodyShown));
    if (body.size() > kBodyShown) line.append("...");
  }
  reportFailureLine(line);
}

}  // namespace duna
