#pragma once
#include <QByteArray>
#include <QString>
#include <functional>
#include <mutex>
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

// Where a ticket that was sent is kept as a PDF (empty: nowhere), and what a failure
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
// ticket reference and the connection of the ticket's query are process-wide.
std::mutex& printLock();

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

  // Sends the page to the selected printer: a PDF to a queue with a driver, ESC/POS to
  // a raw queue. A ticket not laid out is laid out first; when that fails nothing is
  // sent and nullopt is returned. Throws PrintError when the printer refuses the job.
  std::optional<int> Print(const TicketCopies& copies = {});
  // The copy that the last Print() kept; empty when none.
  const std::string& copyPath() const { return copyPath_; }

 private:
  db::Connection& conn_;
  std::optional<TicketPage> page_;
  std::string layoutError_;
  std::string copyPath_;
};

// The ticket between its creation and its release; empty otherwise.
extern TFrmImpriItensMesa* FrmImpriItensMesa;

}  // namespace duna::kitchen
