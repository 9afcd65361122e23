#pragma once
#include <cstdint>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ini_file.h"
#include "db/connection.h"
#include "db/shared_connection.h"
#include "kitchen/item_claim.h"
#include "kitchen/printer_status.h"

namespace duna::kitchen {

// The statements of table item printing, one line of text per line.
inline constexpr std::string_view kSelecaoItensSql =
    "SELECT\n"
    "I.SEQ_ITEM,\n"
    "P.CODIGO AS CODPRD,\n"
    "G.IMPRESSORA,G.CODIGO AS CODGRP\n"
    "FROM MESA_ITEM I\n"
    "INNER JOIN ACADPROD P ON P.CODIGO=I.COD_PROD\n"
    "LEFT JOIN ACADGPRD G ON G.CODIGO=P.GRUPO\n"
    "WHERE I.COD_MESA=:COD_MESA AND I.IMPRIMIR='S'";

inline constexpr std::string_view kOperation = "Imprimir Itens";
inline constexpr std::string_view kBalloonTitle = "Falha ao Imprimir Itens";
inline constexpr int kBalloonTimeoutMs = 60000;
inline constexpr std::string_view kNearEndTitle = "Impressora com pouco papel";
inline constexpr std::string_view kAfterTicketTitle = "Impressora precisa de atenção";

// How much longer than Espera a request's waits on printers and the print system may
// take in all (status queries, job following, backups), and the wait for the ticket of
// another request.
inline constexpr std::chrono::seconds kPrintMargin{3};

// [IMPRESSAO] of the configuration file, read for every request.
struct PrintSettings {
  int esperaSeconds = 5;      // Espera: how long a job is followed
  std::string pastaCopias;    // PastaCopias: a PDF of every ticket sent, a folder a day
  StatusSettings status;      // thermal printers' status and backup printers
};
PrintSettings readPrintSettings(const IniFile& ini);

// A kitchen screen that a group's printer name names: its name as configured, and the
// queue it prints a ticket on too (empty: none).
struct ScreenTarget {
  std::string name;
  std::string queue;
};

// A kitchen screen's ticket that has not come out yet: its card and item, its screen as
// configured now, and the item's product and group (0 when gone).
struct PendingScreenTicket {
  int64_t card = 0;
  int32_t seq = 0;
  ScreenTarget screen;
  int32_t codPrd = 0;
  int32_t codGrp = 0;
};

// The kitchen screens as printing sees them: destinations beside the printers. An item
// for a screen is claimed as a printed one is and put on the screen inside its claim's
// transaction, committed together, so the entry and the mark are durable together or
// not at all. A screen with a queue gets the item at once, with its ticket still to
// print; the ticket is then taken through a claim of its own, and marked printed only
// once it came out: a ticket that did not is tried again by the table's next request.
struct ScreenRouting {
  // The screen that a printer name names (compared as printer names are), or nullopt.
  // Called outside any transaction (it may make the screens' tables).
  std::function<std::optional<ScreenTarget>(db::Connection&, std::string_view impressora)> find;
  // Puts the claimed item on the screen, in the connection's open transaction, as an
  // entry of `card` (0: a new card, whose number is set) of the request `pedido` (0:
  // set to the first card's number). False when the item is gone.
  std::function<bool(db::Connection&, const ScreenTarget&, int32_t codMesa, int32_t seqItem, int64_t& card,
                     int64_t& pedido)>
      put;
  // The entry is committed.
  std::function<void(const ScreenTarget&)> shown;
  // The table's tickets still to print, oldest first (screens no longer configured, or
  // without a queue now, left out). Called outside any transaction.
  std::function<std::vector<PendingScreenTicket>(db::Connection&, int32_t codMesa)> pending;
  // The claim statement of a ticket (parameters CARTAO and SEQ_ITEM).
  std::string_view ticketClaimSql;
  // In the ticket claim's transaction, just before it commits (the ticket came out).
  std::function<void(db::Connection&, const ScreenTarget&)> ticketed;
};

// What printing needs from its module.
struct PrintContext {
  db::Connection& conn;  // the request's ConnRDW
  // The application-wide connection on which tickets read their items.
  std::function<db::SharedConnection::Lease()> ticketConnection;
  std::function<void(std::string_view)> log;  // GravarLog
  // Shows an error balloon on the tray icon (title, text, time-out in ms).
  std::function<void(std::string_view, std::string_view, int)> balloon;
  PrintSettings settings;
  // Shows a warning balloon (title, text, time-out in ms): a printer short of paper.
  std::function<void(std::string_view, std::string_view, int)> warning;
  // The kitchen screens (none: every name is a printer's).
  const ScreenRouting* screens = nullptr;
  // True once the server is ending: no item is started after it (none: never).
  std::function<bool()> stopping = {};
};

// Prints the table's items that are marked for printing, one ticket each on the
// printer its product's group names, and marks them as handled. Returns the reply
// text: empty when nothing failed, else Base64 of the last failure's report. A table
// number of 0 or less returns at once without touching database or printers. Once the
// server is ending, the item being printed is finished and no other is started: they
// stay pending, and the reply says so.
std::string ImprimiItens(int32_t codMesa, const PrintContext& ctx);

// The messages of an item that is not printed.
std::string missingPrinterMessage(int32_t codPrd, int32_t codGrp);
std::string printerNotFoundMessage(std::string_view printer, int32_t codPrd, int32_t codGrp);
std::string stoppingMessage(size_t pending);

}  // namespace duna::kitchen
