#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"

namespace duna::screens {

// What the kitchen screens show lives in the database, in tables of this server's own
// (created when missing, brought up to date when older), so that every server process
// on one database shows the same screens and a restart loses nothing:
//
//   DUNA_TELA_ITEM: one row per item put on a screen
//     ID          BIGINT     the entry (from the sequence DUNA_TELA_ID)
//     TELA        the screen's (the station's) name as [TELAS] writes it
//     CARTAO      BIGINT     the card: the items one request put on one screen for one table
//     COD_MESA    INTEGER    the table
//     SEQ_ITEM    INTEGER    the item of MESA_ITEM
//     PRODUTO     the product's name (ACADPROD.NOME) when it was sent
//     QUANTIDADE  DOUBLE PRECISION
//     OBS         the item's observation
//     ENVIADO     TIMESTAMP  when it was put on the screen (the database server's clock)
//     PRONTO      TIMESTAMP  when it was made ready; null while it is not
//     PEDIDO      BIGINT     the request: the cards one request put on every screen for
//                            one table (the expo's card); the first of those cards' numbers
//     TICKET      CHAR(1)    its ticket on the screen's queue: 'P' still to print, 'I'
//                            printed (or given up: it cannot be laid out); null: no ticket
//     CANCELADO   TIMESTAMP  when its MESA_ITEM row was found gone or its quantity lower
//     SERVIDO     TIMESTAMP  when its request left the pass (the expo bumped it; without
//                            an expo, when the last of its items was made ready)
//
//   DUNA_TELA_ESQUEMA: one row (ID 1) whose lock one server process at a time holds
//     while it brings the tables up to date; VERSAO is the version they are at.
//
// A card is open while one of its items is not ready; a request is on the expo until
// it is served.

enum class Ticket { None, Pending, Printed };

struct ScreenItem {
  int64_t id = 0;
  int64_t card = 0;
  int64_t pedido = 0;
  std::string tela;
  int32_t codMesa = 0;
  int32_t seqItem = 0;
  std::string produto;
  std::optional<double> quantidade;
  std::string obs;
  db::DateTime enviado;
  std::optional<db::DateTime> pronto;
  Ticket ticket = Ticket::None;
  bool cancelado = false;
  std::optional<db::DateTime> servido;
};

// Creates the tables, columns, indexes and sequence that are missing, one server process
// at a time (the others wait for it, then find them made), keeping every row; an older
// DUNA_TELA_ITEM gets its new columns filled from what it holds. Once per database
// location and process; call it outside any transaction.
void ensureTables(db::Connection& conn);

// A new card number.
int64_t newCard(db::Connection& conn);
// Puts table items on screens as entries of cards, in the connection's open transaction
// (the item's claim), with the product's name, quantity and observation of that moment;
// its statement stays prepared for the request's next items.
class ItemWriter {
 public:
  explicit ItemWriter(db::Connection& conn);
  ~ItemWriter();
  // `ticket`: the item's ticket is still to print (the screen has a queue). False when
  // the item or its product is no longer there.
  bool put(std::string_view screen, int64_t card, int64_t pedido, int32_t codMesa, int32_t seqItem, bool ticket);

 private:
  db::Connection& conn_;
  db::Query put_;
};

// Which screen a read or a change is about: one station, or every one (the expo).
using Station = std::optional<std::string_view>;
inline constexpr Station kEveryStation = std::nullopt;

// The screen's items that are not ready, oldest first; for the expo, every item of the
// requests not served, by request.
std::vector<ScreenItem> openItems(db::Connection& conn, Station screen);
// Every item of the screen's open cards (those ready too), by card and item; for the
// expo, of every request not served, by request, station and item.
std::vector<ScreenItem> openCardItems(db::Connection& conn, Station screen);
// The items of the last `cards` cards made ready (the expo: requests served), the latest first.
std::vector<ScreenItem> recentCardItems(db::Connection& conn, Station screen, size_t cards);
std::optional<ScreenItem> item(db::Connection& conn, Station screen, int64_t id);

// What a change did: the rows it changed (0 when all of them already were as asked),
// and the stations whose rows changed.
struct Changed {
  int64_t rows = 0;
  std::vector<std::string> stations;
};

// Marks an item ready (or not ready again), in a transaction of its own; nullopt when
// the screen has no such item. `serveComplete` (no expo): a request whose items are
// now all ready is served with it. An item not ready again takes its request back from
// the pass.
std::optional<Changed> setItemReady(db::Connection& conn, Station screen, int64_t id, bool ready, bool serveComplete);
// The same for every item of a card.
std::optional<Changed> setCardReady(db::Connection& conn, std::string_view screen, int64_t card, bool ready,
                                    bool serveComplete);
// The expo's bump: the request served, its items still open at their stations made
// ready with it; `served` false brings it back (and the items that its serving made
// ready). Nullopt when there is no such request.
std::optional<Changed> setOrderServed(db::Connection& conn, int64_t pedido, bool served);

// Marks the open items (of one screen, or of every one) whose MESA_ITEM row is gone or
// holds a lower quantity as cancelled; the stations that had one. Looks first in a
// read-only way, and writes (in a transaction of its own) only when it found some;
// call it outside any transaction.
std::vector<std::string> markCancelled(db::Connection& conn, Station screen);
// The same in two steps: the look (in the connection's open transaction, a read-only
// one will do), then the marking of what it found (in a transaction of its own, noted
// for the live feed of every process).
struct CancelledItem {
  int64_t id = 0;
  std::string tela;
};
std::vector<CancelledItem> cancelledItems(db::Connection& conn, Station screen);
std::vector<std::string> markCancelled(db::Connection& conn, const std::vector<CancelledItem>& items);

// A ticket of a screen still to print: its card and item, the screen, and the product
// and group it had (0 when its MESA_ITEM row or product is gone).
struct PendingTicket {
  int64_t card = 0;
  int32_t seqItem = 0;
  std::string tela;
  int32_t codPrd = 0;
  int32_t codGrp = 0;
};
std::vector<PendingTicket> pendingTickets(db::Connection& conn, int32_t codMesa);
// Takes a ticket still to print (parameters CARTAO and SEQ_ITEM), through the kitchen's
// item claim: the ticket is printed once its claim commits.
inline constexpr std::string_view kTicketClaimSql =
    "UPDATE DUNA_TELA_ITEM SET TICKET='I'\n"
    "WHERE CARTAO=:CARTAO AND SEQ_ITEM=:SEQ_ITEM AND TICKET='P'";

// Deletes the requests whose items were all made ready (and served) more than `days`
// days ago by the database's clock; the rows deleted. 0 days keeps all. A table that is
// there is brought up to date first (ensureTables); nothing is made when it is missing.
int64_t removeOldCards(db::Connection& conn, int32_t days);

// The database server's clock.
db::DateTime databaseNow(db::Connection& conn);

// Machine texts of a moment: "2027-01-02T20:53:09.123", and milliseconds since
// 1970-01-01 of the same wall-clock reading (for differences only).
std::string isoText(const db::DateTime& t);
int64_t epochMillis(const db::DateTime& t);

}  // namespace duna::screens
