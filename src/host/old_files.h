#pragma once
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace duna {

// What one pass removed.
struct OldFilesRemoved {
  int logFiles = 0;
  int copyFolders = 0;
};

// Removes what the server leaves behind day after day, for the local date `today`:
// the error log's files ("yyyy-MM-dd.log" in SRVERRO) dated more than [SERVER] DiasLog
// days (default 90) before it, and the day folders of the ticket copies ("yyyy-MM-dd"
// in [IMPRESSAO] PastaCopias) dated more than DiasCopias days (default 30) before it.
// 0 keeps them all. Nothing else in those folders is touched. A file that cannot be
// removed gets a line on stderr.
OldFilesRemoved removeOldFiles(const std::filesystem::path& iniFile, const std::filesystem::path& logFolder,
                               std::chrono::sys_days today);

// Deletes the kitchen screens' cards cleared more than [TELAS] DiasHistorico days ago
// (default 30; 0 keeps them all) from the database, once their table, when it is there,
// is up to date (so an older table is brought up to date at start); false when the
// database could not be reached (a line on stderr says why). Its waits on the database
// are bounded.
bool removeOldScreenCards(const std::filesystem::path& iniFile);

// removeOldFiles and removeOldScreenCards at start and then once a day (the settings
// read afresh each time; a database that could not be reached is tried again within
// the hour), on a thread of its own, joined when the object goes.
class OldFilesCleaner {
 public:
  OldFilesCleaner(std::filesystem::path iniFile, std::filesystem::path logFolder);
  ~OldFilesCleaner();
  OldFilesCleaner(const OldFilesCleaner&) = delete;
  OldFilesCleaner& operator=(const OldFilesCleaner&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace duna
