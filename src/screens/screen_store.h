#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"

namespace duna::screens {

// What the kitchen screens show lives in the database, in tables of this server's own
// (created when missing), so that every server process on one database shows the same
// screens and a restart loses nothing:
//
//   DUNA_TELA_ITEM: one row per item put on a screen
//     ID          BIGINT     the entry (from the sequence DUNA_TELA_ID)
//     TELA        the screen's name as [TELAS] writes it
//     CARTAO      BIGINT     the card: the items one request put on one screen for one table
//     COD_MESA    INTEGER    the table
//     SEQ_ITEM    INTEGER    the item of MESA_ITEM
//     PRODUTO     the product's name (ACADPROD.NOME) when it was sent
//     QUANTIDADE  DOUBLE PRECISION
//     OBS         the item's observation
//     ENVIADO     TIMESTAMP  when it was put on the screen (the database server's clock)
//     PRONTO      TIMESTAMP  when it was made ready; null while it is not
//
// A card is open while one of its items is not ready. Every function here that changes
// what a screen shows notes it (noteScreenChanged, screens/screen_changes.h) in the
// transaction of the change: the live feed of every process looks only at those notes.

struct ScreenItem {
  int64_t id = 0;
  int64_t card = 0;
  int32_t codMesa = 0;
  int32_t seqItem = 0;
  std::string produto;
  std::optional<double> quantidade;
  std::string obs;
  db::DateTime enviado;
  std::optional<db::DateTime> pronto;
};

// Creates the tables, indexes and sequence that are missing, each in a transaction of
// its own (another process creating them at the same moment is no failure). Once per
// database location and process; call it outside any transaction.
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
  // False when the item or its product is no longer there.
  bool put(std::string_view screen, int64_t card, int32_t codMesa, int32_t seqItem);

 private:
  db::Connection& conn_;
  db::Query put_;
};

// The screen's items that are not ready, oldest first.
std::vector<ScreenItem> openItems(db::Connection& conn, std::string_view screen);
// Every item of the screen's open cards (those ready too), by card and item.
std::vector<ScreenItem> openCardItems(db::Connection& conn, std::string_view screen);
// The items of the last `cards` cards made ready, the latest first.
std::vector<ScreenItem> recentCardItems(db::Connection& conn, std::string_view screen, size_t cards);
std::optional<ScreenItem> item(db::Connection& conn, std::string_view screen, int64_t id);

// Marks an item ready (or not ready again); the number of rows it changed (0 when it
// already was), nullopt when the screen has no such item.
std::optional<int64_t> setItemReady(db::Connection& conn, std::string_view screen, int64_t id, bool ready);
// The same for every item of a card.
std::optional<int64_t> setCardReady(db::Connection& conn, std::string_view screen, int64_t card, bool ready);

// The database server's clock.
db::DateTime databaseNow(db::Connection& conn);

// Machine texts of a moment: "2027-01-02T20:53:09.123", and milliseconds since
// 1970-01-01 of the same wall-clock reading (for differences only).
std::string isoText(const db::DateTime& t);
int64_t epochMillis(const db::DateTime& t);

}  // namespace duna::screens
