#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "service/http_service.h"

namespace duna::panel {

// The days the manager's page shows: from `de` to `ate`, both included, in the
// database server's calendar ("2027-01-04"); both default to the database's today.
struct DayRange {
  db::DateTime first;  // midnight of `de`
  int days = 1;
};
// nullopt and `problem` set when a day is not a real date, `ate` comes before `de`, or
// the range is longer than kMaxDays.
std::optional<DayRange> parseRange(std::string_view de, std::string_view ate, const db::DateTime& today,
                                   std::string& problem);
inline constexpr int kMaxDays = 366;

// What the figures come from beside the database: this process's own memory and files.
struct PanelSources {
  std::filesystem::path iniFile;
  std::filesystem::path logFolder;  // SRVERRO
  std::string version;
  std::string serverName;  // host name and port, so the servers behind a balancer are told apart
  // The database's and the print system's reachability (the health report's JSON).
  std::function<HealthState()> health;
};

// Every figure of the page for the range, as strict JSON: orders, printing, stations and
// this server. Each section says where its figures come from ("fonte"): "banco" (the
// database: the same on every server), "processo" (this process's memory since it
// started: each server behind a balancer shows its own part) or "log" (this server's
// error log).
std::string panelJson(db::Connection& conn, const PanelSources& sources, std::string_view de, std::string_view ate);

// The failure of a range that cannot be read (answered 400 with it).
class RangeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace duna::panel
