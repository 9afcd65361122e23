#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.h"
#include "kitchen/cups_printers.h"
#include "service/http_service.h"

namespace duna {

// What the server needs outside itself, checked the way requests would use it: the
// configuration file's values, the database, the print system and the folders it
// writes. Each check gives one line for the operator.
struct Finding {
  std::string area;  // "config", "database", "printing", "orders", "log", "copies"
  bool ok = true;
  std::string text;
  bool warning = false;  // worth the operator's eye, but nothing fails by it
  // Not decided yet: what it depends on (the database) did not answer; asked again, it
  // may say more.
  bool pending = false;
};

// The file the administrator edits: the link's target when the configuration file
// beside the executable is a link (the package's /usr/lib/srvdunapedido/srvdunapedido.ini
// is one to /etc/srvdunapedido/srvdunapedido.ini), else the file itself.
std::filesystem::path editedIniPath(const std::filesystem::path& iniFile);

// Every value of the configuration file that cannot be read as written (the key's
// default is used instead), a file that cannot be read, a missing file; and, as
// warnings, sections and keys the server does not read, each with the known name
// nearest to it.
std::vector<Finding> checkConfiguration(const std::filesystem::path& iniFile);
// The sections that decide where a product group's items go (printers, screens): every
// server on one database must have the same, or an item one of them takes for a screen
// is printed (or failed) by another.
inline constexpr const char* kSameOnEveryServer[] = {"IMPRESSAO", "TELAS"};
// The SHA-256 (hex) of those sections as the server reads them: key names in upper
// case and sorted, each with its value as read; comments, blank lines, the order of the
// keys and the letter case of their names do not count.
std::string kitchenSettingsDigest(const std::filesystem::path& iniFile);
// One setting the server reads, with its default as the configuration file writes it
// (empty: none). In [IMPRESSAO], "Status.<queue>" and "Reserva.<queue>" name a queue
// after their point, and in [TELAS] the kitchen screens are keys of the shop's own.
struct KnownSetting {
  std::string section, key, def;
};
// Every one that --check knows, each once.
std::vector<KnownSetting> knownSettings();

// Attaches the configured database and runs one query.
Finding checkDatabase(const std::filesystem::path& iniFile);
// The queues CUPS lists, and the product groups naming a printer it does not list
// (read only when databaseAnswers: a frozen server is not waited for twice). Without
// the groups (no database, or it does not answer) nothing fails here, since no one
// knows whether a printer is needed: the finding is pending, a warning when CUPS
// cannot be reached either.
Finding checkPrinting(const std::filesystem::path& iniFile, bool databaseAnswers = true);
// The kitchen screens of [TELAS], each with its page's path and, for one that also
// prints, whether CUPS lists its queue (a queue it does not list fails).
// Screen names the database cannot hold (too long for its column, or a character its
// character set lacks): a failure naming each with the reason; nullopt when all fit or
// the database does not answer.
std::optional<Finding> checkScreenNamesFit(const std::filesystem::path& iniFile, bool databaseAnswers);
Finding checkScreens(const std::filesystem::path& iniFile,
                     std::chrono::milliseconds cupsLimit = std::chrono::seconds(8));
// A warning for each kitchen screen named like a CUPS queue, saying which of the two a
// product group naming it reaches (the screen, or for the expo the queue); nullopt
// when there is none (or CUPS cannot be reached).
std::optional<Finding> checkScreenNames(const std::filesystem::path& iniFile);
// The queues that take jobs now (neither paused nor rejecting them).
std::vector<kitchen::Printer> queuesTakingJobs(std::vector<kitchen::Printer> printers);
// The record of stored orders that recognises orders sent again ([PEDIDOS]
// DiasRepeticao): its table in the database and the user's rights on it. With
// `create`, a missing table is created (at start); without, its creation is only
// tried and rolled back. Not asked when the database did not answer.
Finding checkOrderRecord(const std::filesystem::path& iniFile, bool databaseAnswers = true, bool create = false);
// The error log folder and the copies folder ([IMPRESSAO] PastaCopias) can be written.
std::vector<Finding> checkFolders(const std::filesystem::path& iniFile);

// All of the above, in the order: configuration, database, printing, screens, order record
// (when a database is configured), folders.
// With askPrinters, each thermal printer behind a raw queue is asked for its status too
// (at start the printer report does that on a thread of its own). With createTables
// (at start) the order record's table is created when missing.
std::vector<Finding> selfCheck(const std::filesystem::path& iniFile, bool askPrinters = true,
                               bool createTables = false);

// "ok   area: text", "warn area: text" or "FAIL area: text".
std::string findingLine(const Finding& f);

// The pieces the probes share with the checks above.
inline constexpr std::string_view kCupsUnreachable = "CUPS cannot be reached (no ticket can print): ";
// A text on one line: each run of line breaks becomes a blank.
std::string oneLine(std::string_view s);
// The product groups that name a printer (not a kitchen screen of [TELAS]): code, name, printer.
db::ResultSet groupPrinters(db::Connection& conn, const std::filesystem::path& iniFile);
// The queues CUPS lists against the groups' printers.
Finding printingFinding(const std::vector<kitchen::Printer>& printers, const db::ResultSet& groups);

}  // namespace duna
