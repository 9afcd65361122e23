#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ini_file.h"
#include "kitchen/cups_printers.h"
#include "kitchen/escpos_status.h"

namespace duna::kitchen {

// What [IMPRESSAO] says about asking raw printers for their status and about backups:
//   EsperaStatusMs=2000     time limit of one status query (connect and four answers)
//   Status.<printer>=0      this printer is never asked (one that does not answer DLE EOT)
//   Reserva.<printer>=<other printer>   where a ticket goes when <printer> cannot print it
// Printer names in keys are compared as the ticket rules compare them (upper-cased with
// Unicode rules). A backup is used for the printer it is named for only: the backup's
// own backup is never tried (no chains), and a printer named as its own backup has none.
struct StatusSettings {
  std::chrono::milliseconds limit{2000};
  std::set<std::string> notAsked;               // upper-cased names
  std::map<std::string, std::string> backups;   // upper-cased name -> backup as written

  bool asks(std::string_view printer) const;
  std::optional<std::string> backupOf(std::string_view printer) const;
};
StatusSettings readStatusSettings(const IniFile& ini);

// A printer name upper-cased as the ticket rules compare names.
std::string printerKey(std::string_view name);

// Asks a raw queue's printer for its status, when the queue sends to socket://host:port
// and the settings do not turn asking off; nothing for any other printer.
std::optional<StatusReply> askPrinterStatus(const Printer& printer, const StatusSettings& settings);

// The failure of a printer that cannot print a ticket, before or after it was sent.
std::string notReadyMessage(std::string_view printer, std::string_view problem);
std::string stoppedDuringTicketMessage(std::string_view printer, std::string_view problem);
// What a backup printer did with a ticket that its printer could not print.
std::string backupPrintedMessage(std::string_view backup);
std::string backupFailedMessage(std::string_view backup, std::string_view why);
std::string backupMissingMessage(std::string_view backup);
// The warning of a printer whose paper roll is near its end.
std::string nearEndMessage(std::string_view printer);

// What a raw queue's printer (socket://host:port) said when asked.
struct RawPrinterState {
  std::string name, deviceUri;
  std::string state;   // "pronta", "pronta, com pouco papel", the problem, or why it was not asked
  bool ready = true;   // false when it cannot print a ticket now
  std::string line() const { return name + " (" + deviceUri + "): " + state; }
};
// Every raw queue at socket://host:port, asked at the same time (one time limit in all).
std::vector<RawPrinterState> rawPrinterStates(const std::vector<Printer>& printers, const StatusSettings& settings);

// One line per raw queue whose printer is asked (socket://host:port): its name, where
// it is, and what it says ("pronta", "pouco papel", "sem papel", "desligada ou fora da
// rede (...)"); the printers are asked at the same time, so this takes one time limit.
std::vector<std::string> rawPrinterReport(const std::vector<Printer>& printers, const StatusSettings& settings);

// True once an hour per printer (process-wide): when its near-end warning is due.
bool nearEndWarningDue(std::string_view printer, std::chrono::steady_clock::time_point now =
                                                     std::chrono::steady_clock::now());
inline constexpr std::chrono::hours kNearEndWarningEvery{1};

}  // namespace duna::kitchen
