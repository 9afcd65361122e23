/*
 * Housekeeping by calendar day: dated log files and ticket copy folders are deleted from disk, and
 * cleared kitchen screen cards from the database. removeOldFiles and removeOldScreenCards each
 * make one pass; OldFilesCleaner runs both on its thread, first at once and then when an hourly
 * look finds a new local date. The mutex guards ending_ and is released during a pass, so the
 * destructor can set the flag meanwhile, but its join still waits for that pass to return.
 */
#include "host/old_files.h"

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>

#include "base/ini_file.h"
#include "db/connection.h"
#include "db/ini_settings.h"
#include "kitchen/imprimi_itens.h"
#include "screens/screen_settings.h"
#include "screens/screen_store.h"

namespace duna {
namespace {

// How often the thread looks whether the date changed.
constexpr std::chrono::hours kLookEvery{1};
// The longest the database may keep the thread (and with it the program's end) waiting.
constexpr int32_t kDatabaseLimitSeconds = 10;

// A bare day count, so that subtracting two of them gives whole days whatever the hour. tm_year
// counts from 1900 and tm_mon from 0: 124, 0 and 5 make 2024-01-05.
std::chrono::sys_days localToday() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  ::localtime_r(&now, &t);
  return std::chrono::sys_days(std::chrono::year(t.tm_year + 1900) / (t.tm_mon + 1) / t.tm_mday);
}

// "yyyy-MM-dd" followed by `suffix`, as the log and the copies name their days.
std::optional<std::chrono::sys_days> dayOf(const std::string& name, std::string_view suffix) {
  // The length comes first, so that the indexing and substr below stay inside the name:
  // "2024-01-05.log" has 14 characters, 10 + 4.
  if (name.size() != 10 + suffix.size() || name.compare(10, std::string::npos, suffix) != 0) return std::nullopt;
  for (size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return std::nullopt;
  }
  const std::chrono::year_month_day d{std::chrono::year(std::stoi(name.substr(0, 4))),
                                      std::chrono::month(static_cast<unsigned>(std::stoi(name.substr(5, 2)))),
                                      std::chrono::day(static_cast<unsigned>(std::stoi(name.substr(8, 2))))};
  // Digits in the right places are not yet a date: 2024-02-30 gets this far and is refused, so an
  // entry of that name stays.
  if (!d.ok()) return std::nullopt;
  return std::chrono::sys_days(d);
}

// Removes the entries of `folder` named after a day more than `days` before today.
int removeOlder(const std::filesystem::path& folder, int32_t days, std::string_view suffix, bool folders,
                std::chrono::sys_days today) {
  if (days <= 0 || folder.empty()) return 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;  // no folder yet: nothing written there
  int removed = 0;
  for (const auto& entry : it) {
    const auto day = dayOf(entry.path().filename().string(), suffix);
    // Exactly `days` old still stays. With 90 days on 2024-03-31, 2024-01-01 (90 days before) is
    // kept and 2023-12-31 (91) goes; a date in the future gives a negative age and is kept.
    if (!day || today - *day <= std::chrono::days(days)) continue;
    std::error_code kind;
    // The name alone does not decide: a folder named like a log, or a plain file named like a copy
    // day, is left. An entry whose kind cannot be read is skipped too.
    if (folders ? !entry.is_directory(kind) : !entry.is_regular_file(kind)) continue;
    std::error_code gone;
    if (folders)
      std::filesystem::remove_all(entry.path(), gone);
    else
      std::filesystem::remove(entry.path(), gone);
    if (gone)
      std::fprintf(stderr, "SrvDunaPedido: cannot remove %s: %s\n", entry.path().c_str(), gone.message().c_str());
    else
      ++removed;
  }
  return removed;
}

}  // namespace

OldFilesRemoved removeOldFiles(const std::filesystem::path& iniFile, const std::filesystem::path& logFolder,
                               std::chrono::sys_days today) {
  const IniFile ini(iniFile);
  OldFilesRemoved r;
  r.logFiles = removeOlder(logFolder, ini.readInteger("SERVER", "DiasLog", 90), ".log", false, today);
  r.copyFolders = removeOlder(kitchen::readPrintSettings(ini).pastaCopias,
                              ini.readInteger("IMPRESSAO", "DiasCopias", 30), "", true, today);
  if (r.logFiles || r.copyFolders) {
    std::fprintf(stderr, "SrvDunaPedido: removed %d error log file(s) and %d ticket copy folder(s) past their days\n",
                 r.logFiles, r.copyFolders);
    std::fflush(stderr);
  }
  return r;
}

bool removeOldScreenCards(const std::filesystem::path& iniFile) {
  const int32_t days = screens::readScreenSettings(IniFile(iniFile)).historyDays;
  auto settings = db::readDatabaseSettings(iniFile);
  // No database configured is not a failure: true marks the day as done, where false would bring a
  // new try each hour.
  if (settings.database.empty()) return true;
  try {
    db::Connection conn([&settings](db::ConnectionSettings& s) {
      s = settings;
      // A limit from 1 to 10 s is kept; anything else becomes 10: 5 stays 5, while 0 and 60 both
      // give 10.
      if (s.connectTimeoutSeconds <= 0 || s.connectTimeoutSeconds > kDatabaseLimitSeconds)
        s.connectTimeoutSeconds = kDatabaseLimitSeconds;
      if (s.statementTimeoutSeconds <= 0 || s.statementTimeoutSeconds > kDatabaseLimitSeconds)
        s.statementTimeoutSeconds = kDatabaseLimitSeconds;
    });
    const int64_t removed = screens::removeOldCards(conn, days);
    conn.close();
    if (removed > 0) {
      std::fprintf(stderr, "SrvDunaPedido: removed %lld kitchen screen entries cleared more than %d days ago\n",
                   static_cast<long long>(removed), days);
      std::fflush(stderr);
    }
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "SrvDunaPedido: the kitchen screens' old cards were not removed: %s\n", e.what());
    std::fflush(stderr);
    return false;
  }
}

OldFilesCleaner::OldFilesCleaner(std::filesystem::path iniFile, std::filesystem::path logFolder)
    : thread_([this, iniFile = std::move(iniFile), logFolder = std::move(logFolder)] {
        // Kept apart because the passes finish differently: the files count as done after one
        // attempt, the cards only once the database was reached. Empty at first, so both run in
        // the first round.
        std::optional<std::chrono::sys_days> done, cardsDone;
        std::unique_lock lock(mutex_);
        while (!ending_) {
          const auto today = localToday();
          if (done != today) {
            lock.unlock();
            removeOldFiles(iniFile, logFolder, today);
            lock.lock();
            done = today;
          }
          // ending_ is asked again because it may have been set while the lock was released; the
          // end then need not wait for the database.
          if (cardsDone != today && !ending_) {
            lock.unlock();
            const bool removed = removeOldScreenCards(iniFile);
            lock.lock();
            if (removed) cardsDone = today;
          }
          // The condition is tested under the lock before sleeping, so an end announced during a
          // pass is noticed at once and not an hour later.
          wake_.wait_for(lock, kLookEvery, [this] { return ending_; });
        }
      }) {}

OldFilesCleaner::~OldFilesCleaner() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

}  // namespace duna
