#pragma once
#include <cstdint>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// The kitchen screens as printing sees them: destinations beside the printers. An item
// for a screen is claimed as a printed one is, put on the screen inside its claim's
// transaction, and printed too when the screen has a queue; the claim commits once all
// of that holds, so the entry and the mark are durable together or not at all.
struct ScreenRouting {
  // The screen that a printer name names (compared as printer names are), or nullopt.
  // Called outside any transaction (it may make the screens' tables).
  std::function<std::optional<ScreenTarget>(db::Connection&, std::string_view impressora)> find;
  // Puts the claimed item on the screen, in the connection's open transaction, as an
  // entry of `card` (0: a new card, whose number is set). False when the item is gone.
  std::function<bool(db::Connection&, const ScreenTarget&, int32_t codMesa, int32_t seqItem, int64_t& card)> put;
  // The entry is committed.
  std::function<void(const ScreenTarget&)> shown;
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
