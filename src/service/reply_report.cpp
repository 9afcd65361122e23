/*
 * Counts replies in the metrics and turns failures into single log lines. Ordinary replies go
 * through reportReply, which also records how long the request took. Refused credentials have
 * their own path, where a map shared by all threads under one mutex decides whether a refusal gets
 * a line or only adds to its address's count.
 */
#include "service/reply_report.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "base/activity.h"
#include "base/metrics.h"
#include "service/router.h"

namespace duna {

namespace {
constexpr size_t kBodyShown = 300;
constexpr auto kRefusalLineEvery = std::chrono::minutes(1);
constexpr size_t kRefusalAddressesKept = 10000;

struct RefusalsOf {
  std::chrono::steady_clock::time_point lastLine;
  uint64_t unreported = 0;
};
// The request's reply time, by what it was: a pooler command or an order batch (the
// path's last segment), for the manager's page.
void countRequest(const HttpRequest& request) {
  const auto now = std::chrono::steady_clock::now();
  // A receivedAt still at the clock's epoch was never set; it counts as zero, not as the time
  // since the epoch.
  const auto took = request.receivedAt == std::chrono::steady_clock::time_point{}
                        ? std::chrono::microseconds(0)
                        : std::chrono::duration_cast<std::chrono::microseconds>(now - request.receivedAt);
  const std::string_view target = request.pathAndQuery();
  std::string_view path = target.substr(0, target.find('?'));
  // Without a "/" rfind gives npos, and npos + 1 wraps to 0: the whole path is then the last
  // segment.
  const std::string_view last = path.substr(path.rfind('/') + 1);
  auto kind = Activity::Kind::Other;
  if (isPoolerCommand(last))
    kind = Activity::Kind::Pooler;
  else if (last.size() == 10 && std::equal(last.begin(), last.end(), "postpedido", [](char a, char b) {
             // Setting bit 0x20 lowers ASCII letters, so "PostPedido" matches too.
             return static_cast<char>(a | 0x20) == b;
           }))
    kind = Activity::Kind::Orders;
  Activity::instance().request(kind, took);
}

}  // namespace

void reportReply(int status, const HttpRequest* request, const std::string& client, std::string_view body,
                 bool quiet) {
  Metrics::instance().countReply(status);
  if (request && !quiet) countRequest(*request);
  if (status < 400 || quiet) return;
  std::string line = std::to_string(status);
  if (request) {
    const std::string_view target = request->pathAndQuery();
    line.append(" ").append(request->method.substr(0, 16)).append(" ").append(target.substr(0, target.find('?')).substr(0, 200));
  }
  line.append(" from ").append(client);
  if (!body.empty()) {
    line.append(": ").append(body.substr(0, kBodyShown));
    if (body.size() > kBodyShown) line.append("...");
  }
  reportFailureLine(line);
}


void reportCredentialsRefused(int status, std::string_view method, std::string_view target, const std::string& client) {
  reportCredentialsRefused(status, method, target, client, std::chrono::steady_clock::now());
}

void reportCredentialsRefused(int status, std::string_view method, std::string_view target, const std::string& client,
                              std::chrono::steady_clock::time_point now) {
  Metrics::instance().countReply(status);
  static std::mutex m;
  static std::unordered_map<std::string, RefusalsOf> byAddress;
  uint64_t unreported = 0;
  {
    std::lock_guard lock(m);
    // An entry whose minute has passed no longer holds back a line, so the sweep drops those
    // first.
    if (byAddress.size() >= kRefusalAddressesKept) {
      for (auto it = byAddress.begin(); it != byAddress.end();)
        it = now - it->second.lastLine >= kRefusalLineEvery ? byAddress.erase(it) : std::next(it);
    }
    auto [it, added] = byAddress.try_emplace(client);
    // lastLine moves only when a line is written, so steady refusals still show. With refusals at
    // 0, 10, 50 and 70 seconds, the first gets a line, the next two are counted, and the last gets
    // a line reporting 2 more.
    if (!added && now - it->second.lastLine < kRefusalLineEvery) {
      ++it->second.unreported;
      return;
    }
    unreported = it->second.unreported;
    it->second = {now, 0};
  }
  // Built and written after the lock is released, so a slow log does not hold up other threads'
  // refusals.
  const std::string_view path = target.substr(0, target.find('?')).substr(0, 200);
  std::string line = std::to_string(status) + " " + std::string(method.substr(0, 16)) + " " + std::string(path) +
                     " from " + client + ": credentials refused";
  if (unreported) line += " (" + std::to_string(unreported) + " more from this address since its last line)";
  reportFailureLine(line);
}

}  // namespace duna
