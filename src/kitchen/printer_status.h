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

// Where a raw queue's printer is asked for its status: the queue sends to
// socket://host:port and the settings do not turn asking off. Nothing for any other.
std::optional<SocketAddress> statusAddress(const Printer& printer, const StatusSettings& settings);

// Asks a raw queue's printer for its status (see statusAddress); nothing for any other
// printer.
std::optional<StatusReply> askPrinterStatus(const Printer& printer, const StatusSettings& settings);

// What the thermal printers said during one request, kept per printer (host and port,
// whatever queue names it), and the request's time for asking them: every query ends
// by `deadline`, or within a short floor once that has passed. A printer that did not answer, or answered slowly, is not asked again
// in the request: its answer stands (a switched-off printer behind ten queues costs one
// time limit, a slow one one slow answer). A printer that is still printing a ticket of
// the request is not asked either: one that takes one connection at a time answers
// only once it is done, so silence then means busy, not stopped.
class RequestPrinterStatus {
 public:
  using Clock = std::chrono::steady_clock;
  RequestPrinterStatus(const StatusSettings& settings, Clock::time_point deadline);

  // The printer's answer now, or the one that stands; nothing when it is not asked
  // (not a thermal printer at socket://, Status.<name>=0, or busy with a ticket of
  // this request).
  std::optional<StatusReply> ask(const Printer& printer);
  // The printer is still being sent a ticket of this request (CUPS has not finished).
  void printing(const Printer& printer);
  // A ticket sent to the printer has come out: it can be asked again.
  void idle(const Printer& printer);

  // An answer that took this long or longer is a slow one (500 ms, or the whole limit
  // when that is shorter).
  Clock::duration slowAnswer() const;

 private:
  struct Known {
    std::optional<StatusReply> stands;  // silent or slow: not asked again
    bool busy = false;
  };
  const StatusSettings& settings_;
  const Clock::time_point deadline_;
  std::map<std::string, Known> printers_;  // "host:port"
};


// The failure of a printer that cannot print a ticket, asked before it is sent.
std::string notReadyMessage(std::string_view printer, std::string_view problem);
// The warning of a printer that took its ticket and then said it cannot print the next.
std::string afterTicketMessage(std::string_view printer, std::string_view problem);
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
