#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace duna::panel {

// What the error log of this server says about the order batches of some days: the
// orders recognised as sent again (their notes) and the batches that failed (with the
// log's reason). The log is this server's own (each server behind a balancer writes
// its own folder).
struct LogEntry {
  std::string when;  // "2027-01-04T12:30:05", the server's local clock as the log writes it
  std::string text;  // the message without its heading line
};
struct OrderLog {
  size_t resent = 0, failed = 0;
  std::vector<LogEntry> lastResent, lastFailed;  // the latest first, at most `keep` each
};
// Days are "yyyy-MM-dd", the files' names; `days` files from `first` on.
OrderLog readOrderLog(const std::filesystem::path& folder, const std::string& first, int days, size_t keep);

}  // namespace duna::panel
