#pragma once
#include <QByteArray>
#include <QString>
#include <functional>
#include <mutex>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "kitchen/cups_printers.h"
#include "kitchen/ticket.h"

namespace duna::kitchen {

// The kitchen ticket's item query, one line of text per line.
inline constexpr std::string_view kQryItensSql =
    "SELECT\n"
    "MI.COD_MESA,MI.SEQ_ITEM,MI.COD_PROD,MI.QUANTIDADE,MI.OBS,\n"
    "P.NOME AS NOMEPROD\n"
    "FROM MESA_ITEM MI\n"
    "INNER JOIN ACADPROD P ON P.CODIGO = MI.COD_PROD\n"
    "WHERE MI.COD_MESA=:CODMESA AND MI.SEQ_ITEM=:SEQ_ITEM\n"
    "\n";

// Where a ticket that came out is kept as a PDF (empty: nowhere), and what a failure
// to keep it is told to.
struct TicketCopies {
  std::string folder;
  std::function<void(std::string_view)> log;
};

// The printer that tickets print on; one for the whole process (see printLock()).
struct SelectedPrinter {
  Printer printer;
  bool selected = false;
};
SelectedPrinter& RLPrinters();

// Held from selecting the printer until the ticket is released: the selection, the
// ticket reference and the connection of the ticket's query are process-wide. Taken
// with a time limit; sending and following the job happen after its release.
std::timed_mutex& printLock();

// A laid-out ticket on its way to the printer that was selected for it.
struct TicketDocument {
  Printer printer;
  std::string title;  // the job's name: "MESA 05 SEQUENCIA 03"
  TicketPage page;
};

// The ticket as the printer gets it: ESC/POS for a raw queue, else a PDF 75 mm wide
// (asked for with a locale-free media size). Sends it; returns the job id. With
// `pdf`, the ticket's PDF is left there (rendered for a raw queue too).
int sendTicket(CupsScheduler& cups, const TicketDocument& doc, QByteArray* pdf = nullptr);

// The media option of a PDF ticket: "Custom.75x<length>mm", digits with a point
// whatever the locale.
std::string mediaOption(double heightMm);

// Keeps the PDF of a ticket that came out in a folder of its day; returns its path,
// empty when not kept (the reason, with the system's own words, goes to the log).
std::string keepCopy(const TicketCopies& copies, const TicketPage& page, const QByteArray& pdf);

// The kitchen ticket of one table item. Not a window: it reads its item, lays out one
// page and sends it to the selected printer.
class TFrmImpriItensMesa {
 public:
  // `conn` is the application-wide connection (dtmSrvRDW.ConnRDW), resolved now.
  explicit TFrmImpriItensMesa(db::Connection& conn);

  struct Label {
    QString Caption;
  };
  struct Report {
    bool ShowProgress = true;
    bool PrintDialog = true;
  };

  Label lblCodMesa;
  Label lblSequencia;
  db::Query qryItens;
  Report RLReport1;

  // Reads the item afresh and decides the observation area. Leaves PrintIt alone.
  void RLReport1BeforePrint(bool& PrintIt);

  // Lays the ticket out; false when that failed (the reason in layoutError()).
  bool Prepare();
  const std::string& layoutError() const { return layoutError_; }
  const std::optional<TicketPage>& page() const { return page_; }

  // Hands the page over for the selected printer (sendTicket() sends it once the
  // ticket is released). A ticket not laid out is laid out first; when that fails
  // nothing is handed over and nullopt is returned.
  std::optional<TicketDocument> Print();

 private:
  db::Connection& conn_;
  std::optional<TicketPage> page_;
  std::string layoutError_;
};

// The ticket between its creation and its release; empty otherwise.
extern TFrmImpriItensMesa* FrmImpriItensMesa;

}  // namespace duna::kitchen
