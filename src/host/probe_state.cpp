/*
 * Works out what /ready/ and /health/ answer, as a verdict and a JSON text. Both take the database
 * finding from database(), where SharedResult lets probes share one attach; health() keeps its
 * whole report in a second SharedResult, while ready() builds its short answer on each call.
 * answer() turns the findings into JSON and reportChange() logs a path only when its verdict
 * turns. foreignPort_ is read without a lock, so setForeignListener belongs before the first
 * probe.
 */
#include "host/probe_state.h"

#include <algorithm>

#include "base/metrics.h"
#include "base/json_writer.h"
#include "db/ini_settings.h"

namespace duna {
namespace {

// Each finding is stored under its area, so two findings of one area would leave only the later
// one in the JSON. `extra` is written last and would replace an area of the same name.
HealthState answer(bool ok, const char* good, const char* bad, const std::vector<Finding>& parts,
                   boost::json::object extra = {}) {
  boost::json::object o;
  o["status"] = ok ? good : bad;
  for (const auto& f : parts) o[f.area] = boost::json::object{{"ok", f.ok}, {"detail", f.text}};
  for (auto& [key, value] : extra) o[key] = std::move(value);
  return {ok, jsonText(o)};
}

// What a balancer's servers must share, to compare from server to server.
boost::json::object sharedSettings(const std::filesystem::path& iniFile) {
  // Built from the same list of sections that kitchenSettingsDigest goes through, so the names
  // shown are those the digest covers.
  std::string of;
  for (const char* section : kSameOnEveryServer) of += (of.empty() ? "[" : " [") + std::string(section) + "]";
  return {{"settings", boost::json::object{{"of", of}, {"sha256", kitchenSettingsDigest(iniFile)}}}};
}

}  // namespace

ProbeState::ProbeState(std::filesystem::path iniFile, std::function<Finding()> https)
    : iniFile_(std::move(iniFile)),
      https_(std::move(https)),
      database_(kFreshFor, 3 * kProbeLimit),
      health_(kFreshFor, 3 * kProbeLimit) {}

// A fresh attach of its own, detached at once: the probe asks whether the database
// takes attachments, and leaves the pool and its kept attachments alone.
ProbeState::Database ProbeState::database() {
  return database_.get(
      [this] {
        Database d;
        db::ConnectionSettings s = db::readDatabaseSettings(iniFile_);
        if (s.database.empty()) {
          d.finding = {"database", false, "no database configured ([DUNA1] Database is empty)"};
          return d;
        }
        const int limit = static_cast<int>(kProbeLimit.count());
        s.poolSize = 0;
        // The settings can only shorten the probe's wait: 15 s becomes 3, 2 s stays 2.
        s.connectTimeoutSeconds = std::min(s.waitSeconds(), limit);
        // 0 means no limit was set, and std::min would keep that 0, so it is replaced by the
        // probe's own limit.
        s.statementTimeoutSeconds = s.statementTimeoutSeconds > 0 ? std::min(s.statementTimeoutSeconds, limit) : limit;
        const std::string where = "\"" + s.database + "\"";
        try {
          db::Connection conn([s](db::ConnectionSettings& into) { into = s; });
          // This query is also the proof that the database answers, and its rows are kept so that
          // computeHealth needs no second attach. Should it fail, the database finding fails.
          d.groups = groupPrinters(conn, iniFile_);
          conn.close();
          d.finding = {"database", true, where + " answers"};
        } catch (const std::exception& e) {
          d.finding = {"database", false, where + ": " + oneLine(e.what())};
        }
        return d;
      },
      [] {
        Database d;
        d.finding = {"database", false, "the database check under way has not ended"};
        return d;
      });
}

std::string foreignListenerText(int32_t port) {
  return "port " + std::to_string(port) +
         ": another program listens on it too and takes part of its connections (SO_REUSEPORT)";
}

HealthState ProbeState::ready() {
  const Database d = database();
  std::vector<Finding> parts{d.finding};
  // 0 when nobody set the callback as well as when no other listener was found.
  const int32_t foreign = foreignPort_ ? foreignPort_() : 0;
  if (foreign) parts.push_back({"listener", false, foreignListenerText(foreign)});
  HealthState state = answer(d.finding.ok && !foreign, "ready", "not ready", parts);
  reportChange(lastReady_, "/ready/", state, parts);
  return state;
}

HealthState ProbeState::computeHealth() {
  const Database d = database();
  std::vector<Finding> parts{d.finding};
  if (!d.finding.ok) {
    // Reported as ok, so that a database that is down shows as one failure and not as two.
    parts.push_back({"printing", true, "not checked without the database"});
  } else if (d.groups.rows.empty()) {
    parts.push_back({"printing", true, "not used: no product group names a printer"});
  } else {
    try {
      parts.push_back(printingFinding(kitchen::listPrinters(kProbeLimit), d.groups));
    } catch (const std::exception& e) {
      parts.push_back({"printing", false, std::string(kCupsUnreachable) + oneLine(e.what())});
    }
  }
  parts.push_back(checkScreens(iniFile_, kProbeLimit));
  for (auto& f : checkFolders(iniFile_)) parts.push_back(std::move(f));
  if (https_) parts.push_back(https_());
  if (const int32_t foreign = foreignPort_ ? foreignPort_() : 0) parts.push_back({"listener", false, foreignListenerText(foreign)});
  // Only `ok` counts: a finding that is a mere warning leaves the answer at 200.
  const bool ok = std::all_of(parts.begin(), parts.end(), [](const Finding& f) { return f.ok; });
  HealthState state = answer(ok, "ok", "fail", parts, sharedSettings(iniFile_));
  reportChange(lastHealth_, "/health/", state, parts);
  return state;
}

HealthState ProbeState::health() {
  // The substitute answer does not pass through reportChange, so a check that is merely slow
  // writes no line and leaves the last verdict as it was.
  return health_.get([this] { return computeHealth(); },
                     [] { return HealthState{false, jsonText(boost::json::object{{"status", "fail"}, {"detail", "the check under way has not ended"}})}; });
}

void ProbeState::reportChange(std::atomic<int>& last, const char* path, const HealthState& state,
                              const std::vector<Finding>& parts) {
  const int now = state.ok ? 1 : 0;
  // Swapped in one step: when several probes meet the same change, one of them gets the old value
  // and writes the line.
  const int before = last.exchange(now);
  // -1 means nothing answered yet: a good first answer is silent, a bad one is reported. After
  // that 1 to 0 and 0 to 1 give a line each.
  if (before == now || (before == -1 && state.ok)) return;
  std::string line = std::string(path) + " now answers " + (state.ok ? "200" : "503");
  for (const auto& f : parts)
    if (!f.ok) line += "; " + findingLine(f);
  reportFailureLine(line);
}

}  // namespace duna
