#include "screens/screen_store.h"

#include "screens/screen_changes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <thread>
#include <set>

#include "screens/prep_times.h"

namespace duna::screens {

namespace {

struct SchemaObject {
  const char* catalogue;  // the query that finds it by name
  const char* name;
  const char* ddl;
  const char* fill = nullptr;  // run once after the DDL made it on a table with rows
};

constexpr const char* kRelation = "SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = :NAME";
constexpr const char* kIndex = "SELECT 1 FROM RDB$INDICES WHERE RDB$INDEX_NAME = :NAME";
constexpr const char* kGenerator = "SELECT 1 FROM RDB$GENERATORS WHERE RDB$GENERATOR_NAME = :NAME";
constexpr const char* kItemColumn =
    "SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'DUNA_TELA_ITEM' AND RDB$FIELD_NAME = :NAME";

// The version the objects below make; DUNA_TELA_ESQUEMA says which one a database is at.
constexpr int32_t kSchemaVersion = 3;
// How long a process waits for another one that brings the tables up to date.
constexpr int kUpgradeWaitSeconds = 60;

const SchemaObject kLockTable = {
    kRelation, "DUNA_TELA_ESQUEMA",
    "CREATE TABLE DUNA_TELA_ESQUEMA (ID INTEGER NOT NULL, VERSAO INTEGER, "
    "CONSTRAINT PK_DUNA_TELA_ESQUEMA PRIMARY KEY (ID))"};

// In order: the table, then its columns of later versions (an older table lacks them),
// then the indexes. Texts keep the database's own character set.
const SchemaObject kSchema[] = {
    {kRelation, "DUNA_TELA_ITEM",
     "CREATE TABLE DUNA_TELA_ITEM (\n"
     "ID BIGINT NOT NULL,\n"
     "TELA VARCHAR(120) NOT NULL,\n"
     "CARTAO BIGINT NOT NULL,\n"
     "COD_MESA INTEGER NOT NULL,\n"
     "SEQ_ITEM INTEGER NOT NULL,\n"
     "PRODUTO VARCHAR(200),\n"
     "QUANTIDADE DOUBLE PRECISION,\n"
     "OBS VARCHAR(1000),\n"
     "ENVIADO TIMESTAMP NOT NULL,\n"
     "PRONTO TIMESTAMP,\n"
     "PEDIDO BIGINT,\n"
     "TICKET CHAR(1),\n"
     "CANCELADO TIMESTAMP,\n"
     "SERVIDO TIMESTAMP,\n"
     "CONSTRAINT PK_DUNA_TELA_ITEM PRIMARY KEY (ID))"},
    // An older table's cards each stand for their own request.
    {kItemColumn, "PEDIDO", "ALTER TABLE DUNA_TELA_ITEM ADD PEDIDO BIGINT",
     "UPDATE DUNA_TELA_ITEM SET PEDIDO = CARTAO WHERE PEDIDO IS NULL"},
    // Its tickets came out with the item (it reached the screen only then).
    {kItemColumn, "TICKET", "ALTER TABLE DUNA_TELA_ITEM ADD TICKET CHAR(1)"},
    {kItemColumn, "CANCELADO", "ALTER TABLE DUNA_TELA_ITEM ADD CANCELADO TIMESTAMP"},
    // Its cards made ready in full have been served (else an expo added later would
    // show the whole history).
    {kItemColumn, "SERVIDO", "ALTER TABLE DUNA_TELA_ITEM ADD SERVIDO TIMESTAMP",
     "UPDATE DUNA_TELA_ITEM T SET SERVIDO = (SELECT MAX(O.PRONTO) FROM DUNA_TELA_ITEM O WHERE O.CARTAO = T.CARTAO)\n"
     "WHERE NOT EXISTS (SELECT 1 FROM DUNA_TELA_ITEM O WHERE O.CARTAO = T.CARTAO AND O.PRONTO IS NULL)"},
    // Open items of a screen; the cards of a request; the last ones made ready.
    {kIndex, "IX_DUNA_TELA_ITEM_PRONTO", "CREATE INDEX IX_DUNA_TELA_ITEM_PRONTO ON DUNA_TELA_ITEM (TELA, PRONTO)"},
    {kIndex, "IX_DUNA_TELA_ITEM_CARTAO", "CREATE INDEX IX_DUNA_TELA_ITEM_CARTAO ON DUNA_TELA_ITEM (CARTAO)"},
    {kIndex, "IX_DUNA_TELA_ITEM_RECENTE",
     "CREATE DESCENDING INDEX IX_DUNA_TELA_ITEM_RECENTE ON DUNA_TELA_ITEM (TELA, PRONTO)"},
    // The expo's requests; those not served; the last served; tickets still to print.
    {kIndex, "IX_DUNA_TELA_ITEM_PEDIDO", "CREATE INDEX IX_DUNA_TELA_ITEM_PEDIDO ON DUNA_TELA_ITEM (PEDIDO)"},
    {kIndex, "IX_DUNA_TELA_ITEM_SERVIDO", "CREATE INDEX IX_DUNA_TELA_ITEM_SERVIDO ON DUNA_TELA_ITEM (SERVIDO)"},
    {kIndex, "IX_DUNA_TELA_ITEM_SERVIDOS",
     "CREATE DESCENDING INDEX IX_DUNA_TELA_ITEM_SERVIDOS ON DUNA_TELA_ITEM (SERVIDO)"},
    {kIndex, "IX_DUNA_TELA_ITEM_TICKET", "CREATE INDEX IX_DUNA_TELA_ITEM_TICKET ON DUNA_TELA_ITEM (TICKET, COD_MESA)"},
    {kGenerator, "DUNA_TELA_ID", "CREATE SEQUENCE DUNA_TELA_ID"},
    // The changes the live feed looks for (screens/screen_changes.h).
    {kRelation, "DUNA_TELA_MUDANCA",
     "CREATE TABLE DUNA_TELA_MUDANCA (\n"
     "ID BIGINT NOT NULL,\n"
     "TELA VARCHAR(120) NOT NULL,\n"
     "QUANDO TIMESTAMP NOT NULL,\n"
     "CONSTRAINT PK_DUNA_TELA_MUDANCA PRIMARY KEY (ID))"},
    {kIndex, "IX_DUNA_TELA_MUDANCA_QUANDO",
     "CREATE DESCENDING INDEX IX_DUNA_TELA_MUDANCA_QUANDO ON DUNA_TELA_MUDANCA (QUANDO)"},
    {kGenerator, "DUNA_TELA_MUDANCA_ID", "CREATE SEQUENCE DUNA_TELA_MUDANCA_ID"},
};

constexpr std::string_view kColumns =
    "I.ID, I.CARTAO, I.PEDIDO, I.TELA, I.COD_MESA, I.SEQ_ITEM, I.PRODUTO, I.QUANTIDADE, I.OBS, I.ENVIADO, I.PRONTO, "
    "I.TICKET, I.CANCELADO, I.SERVIDO";

constexpr std::string_view kPutSql =
    "INSERT INTO DUNA_TELA_ITEM (ID, TELA, CARTAO, PEDIDO, COD_MESA, SEQ_ITEM, PRODUTO, QUANTIDADE, OBS, ENVIADO, "
    "TICKET)\n"
    "SELECT NEXT VALUE FOR DUNA_TELA_ID, :TELA, :CARTAO, :PEDIDO, MI.COD_MESA, MI.SEQ_ITEM,\n"
    "SUBSTRING(P.NOME FROM 1 FOR 200), MI.QUANTIDADE, SUBSTRING(MI.OBS FROM 1 FOR 1000), CURRENT_TIMESTAMP, :TICKET\n"
    "FROM MESA_ITEM MI\n"
    "INNER JOIN ACADPROD P ON P.CODIGO = MI.COD_PROD\n"
    "WHERE MI.COD_MESA=:COD_MESA AND MI.SEQ_ITEM=:SEQ_ITEM";

std::string select(std::string_view rest) {
  return "SELECT " + std::string(kColumns) + " FROM DUNA_TELA_ITEM I " + std::string(rest);
}

std::vector<ScreenItem> readItems(const db::ResultSet& rs) {
  std::vector<ScreenItem> out;
  out.reserve(rs.rows.size());
  for (const db::Row& r : rs.rows) {
    ScreenItem it;
    it.id = r.at(0).asInt64();
    it.card = r.at(1).asInt64();
    it.pedido = r.at(2).isNull() ? it.card : r.at(2).asInt64();
    it.tela = r.at(3).asString();
    it.codMesa = r.at(4).asInt32();
    it.seqItem = r.at(5).asInt32();
    it.produto = r.at(6).asString();
    if (!r.at(7).isNull()) it.quantidade = r.at(7).asDouble();
    it.obs = r.at(8).asString();
    it.enviado = r.at(9).asDateTime();
    if (!r.at(10).isNull()) it.pronto = r.at(10).asDateTime();
    const std::string ticket = r.at(11).asString();
    it.ticket = ticket == "P" ? Ticket::Pending : ticket == "I" ? Ticket::Printed : Ticket::None;
    it.cancelado = !r.at(12).isNull();
    if (!r.at(13).isNull()) it.servido = r.at(13).asDateTime();
    out.push_back(std::move(it));
  }
  return out;
}

std::mutex& ensuredMutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& ensured() {
  static std::set<std::string> s;
  return s;
}

bool exists(db::Connection& conn, const SchemaObject& o) {
  return !conn.query(o.catalogue, {{"NAME", std::string(o.name)}}).rows.empty();
}

// Makes the object when it is missing, in a transaction of its own; true when it made
// it. Another process making it at the same moment (a server of an older version,
// which takes no lock) is met by a few tries.
bool make(db::Connection& conn, const SchemaObject& o) {
  for (int attempt = 1; !exists(conn, o); ++attempt) {
    try {
      conn.execute(o.ddl);
      return true;
    } catch (const db::DbError&) {
      if (exists(conn, o)) return false;  // made meanwhile by another process: no failure
      if (attempt >= 3) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
    }
  }
  return false;
}

void rollbackQuietly(db::Connection& conn) noexcept {
  try {
    conn.rollback();
  } catch (...) {
  }
}

// Runs `work` in a transaction of its own (waiting at most a few seconds for another
// tablet's change of the same rows), committed when it returns a value, rolled back
// when it returns nullopt or throws.
template <class Work>
auto inOwnTransaction(db::Connection& conn, Work&& work) -> decltype(work()) {
  conn.startTransaction(5);
  try {
    auto result = work();
    if (result)
      conn.commit();
    else
      conn.rollback();
    return result;
  } catch (...) {
    rollbackQuietly(conn);
    throw;
  }
}

void addStation(std::vector<std::string>& stations, std::string name) {
  if (std::find(stations.begin(), stations.end(), name) == stations.end()) stations.push_back(std::move(name));
}

// Every station a change touched is noted, in the change's transaction.
void noteChanges(db::Connection& conn, const Changed& changed) {
  if (changed.rows == 0) return;
  for (const auto& station : changed.stations) noteScreenChanged(conn, station);
}

}  // namespace

void ensureTables(db::Connection& conn) {
  conn.open();
  const std::string where = conn.openedWith().database;
  {
    std::lock_guard lock(ensuredMutex());
    if (ensured().count(where)) return;
  }
  // One thread of the process makes them: two attachments creating the same index at
  // once can fail both ("too many keys defined for index").
  static std::mutex making;
  std::lock_guard one(making);
  {
    std::lock_guard lock(ensuredMutex());
    if (ensured().count(where)) return;
  }
  make(conn, kLockTable);
  try {
    conn.execute("INSERT INTO DUNA_TELA_ESQUEMA (ID, VERSAO) VALUES (1, 0)");
  } catch (const db::DbError&) {
    // there already (another process was first): its lock is what counts
  }
  // One server process at a time: the row's lock is held, on an attachment of its own,
  // while the tables are looked at and brought up to date; the others wait for it.
  const db::ConnectionSettings settings = conn.openedWith();
  db::Connection lockConn([settings](db::ConnectionSettings& s) { s = settings; });
  for (int attempt = 1;; ++attempt) {
    lockConn.startTransaction(kUpgradeWaitSeconds);
    try {
      // Waits for a process that holds it; once that one committed, the row it changed
      // is met as a conflict, and a fresh transaction takes the lock.
      lockConn.execute("UPDATE DUNA_TELA_ESQUEMA SET VERSAO = VERSAO WHERE ID = 1");
    } catch (const db::DbLockConflict&) {
      rollbackQuietly(lockConn);
      if (attempt >= 5) throw;
      continue;
    } catch (...) {
      rollbackQuietly(lockConn);
      throw;
    }
    break;
  }
  try {
    for (const SchemaObject& o : kSchema)
      if (make(conn, o) && o.fill) conn.execute(o.fill);
    lockConn.execute("UPDATE DUNA_TELA_ESQUEMA SET VERSAO = :V WHERE ID = 1 AND (VERSAO IS NULL OR VERSAO < :V)",
                     {{"V", kSchemaVersion}});
    lockConn.commit();
  } catch (...) {
    rollbackQuietly(lockConn);
    throw;
  }
  lockConn.close();
  std::lock_guard lock(ensuredMutex());
  ensured().insert(where);
}

int64_t newCard(db::Connection& conn) {
  return conn.query("SELECT NEXT VALUE FOR DUNA_TELA_ID FROM RDB$DATABASE").rows.at(0).at(0).asInt64();
}

ItemWriter::ItemWriter(db::Connection& conn) : conn_(conn), put_(conn, kPutSql) {}
ItemWriter::~ItemWriter() = default;

bool ItemWriter::put(std::string_view screen, int64_t card, int64_t pedido, int32_t codMesa, int32_t seqItem,
                     bool ticket) {
  put_.setParam("TELA", screen);
  put_.setParam("CARTAO", card);
  put_.setParam("PEDIDO", pedido);
  put_.setParam("COD_MESA", codMesa);
  put_.setParam("SEQ_ITEM", seqItem);
  put_.setParam("TICKET", ticket ? db::Value(std::string("P")) : db::Value(nullptr));
  put_.execute();
  if (put_.rowsAffected() == 0) return false;
  noteScreenChanged(conn_, screen);
  return true;
}

// The expo's items: every item of each request not yet served, in `order`.
static std::vector<ScreenItem> unservedRequestItems(db::Connection& conn, std::string_view order) {
  return readItems(conn.query("SELECT " + std::string(kColumns) +
                              "\nFROM (SELECT DISTINCT PEDIDO FROM DUNA_TELA_ITEM WHERE SERVIDO IS NULL) A\n"
                              "INNER JOIN DUNA_TELA_ITEM I ON I.PEDIDO = A.PEDIDO\n"
                              "ORDER BY " + std::string(order)));
}

std::vector<ScreenItem> openItems(db::Connection& conn, Station screen) {
  if (!screen) return unservedRequestItems(conn, "I.ENVIADO, I.ID");
  return readItems(conn.query(select("WHERE I.TELA = :TELA AND I.PRONTO IS NULL ORDER BY I.ENVIADO, I.ID"),
                              {{"TELA", std::string(*screen)}}));
}

std::vector<ScreenItem> openCardItems(db::Connection& conn, Station screen) {
  // The open cards first (few rows through the index), then their items by card.
  if (!screen) return unservedRequestItems(conn, "I.PEDIDO, I.TELA, I.SEQ_ITEM, I.ID");
  return readItems(conn.query(
      "SELECT " + std::string(kColumns) +
          "\nFROM (SELECT DISTINCT CARTAO FROM DUNA_TELA_ITEM WHERE TELA = :TELA AND PRONTO IS NULL) A\n"
          "INNER JOIN DUNA_TELA_ITEM I ON I.CARTAO = A.CARTAO\n"
          "WHERE I.TELA = :TELA\n"
          "ORDER BY I.CARTAO, I.SEQ_ITEM, I.ID",
      {{"TELA", std::string(*screen)}}));
}

std::vector<ScreenItem> recentCardItems(db::Connection& conn, Station screen, size_t cards) {
  // The latest ready (served) entries, newest first (through the descending index),
  // give the cards; a card that still has an open item is not one that was cleared.
  const auto latest =
      screen ? conn.query("SELECT FIRST 200 CARTAO FROM DUNA_TELA_ITEM WHERE TELA = :TELA AND PRONTO IS NOT NULL\n"
                          "ORDER BY TELA DESC, PRONTO DESC",
                          {{"TELA", std::string(*screen)}})
             : conn.query("SELECT FIRST 200 PEDIDO FROM DUNA_TELA_ITEM WHERE SERVIDO IS NOT NULL ORDER BY SERVIDO DESC");
  std::vector<int64_t> order;
  for (const auto& r : latest.rows) {
    if (r.at(0).isNull()) continue;
    const int64_t c = r.at(0).asInt64();
    if (std::find(order.begin(), order.end(), c) == order.end()) order.push_back(c);
  }
  std::vector<ScreenItem> out;
  size_t taken = 0;
  for (int64_t c : order) {
    if (taken == cards) break;
    auto items = screen ? readItems(conn.query(select("WHERE I.CARTAO = :C AND I.TELA = :TELA ORDER BY I.SEQ_ITEM, I.ID"),
                                               {{"C", c}, {"TELA", std::string(*screen)}}))
                        : readItems(conn.query(select("WHERE I.PEDIDO = :C ORDER BY I.TELA, I.SEQ_ITEM, I.ID"), {{"C", c}}));
    const bool open = std::any_of(items.begin(), items.end(),
                                  [&](const ScreenItem& it) { return screen ? !it.pronto : !it.servido; });
    if (open || items.empty()) continue;
    ++taken;
    for (auto& it : items) out.push_back(std::move(it));
  }
  return out;
}

std::optional<ScreenItem> item(db::Connection& conn, Station screen, int64_t id) {
  auto items = screen ? readItems(conn.query(select("WHERE I.ID = :ID AND I.TELA = :TELA"),
                                             {{"ID", id}, {"TELA", std::string(*screen)}}))
                      : readItems(conn.query(select("WHERE I.ID = :ID"), {{"ID", id}}));
  if (items.empty()) return std::nullopt;
  return std::move(items.front());
}

namespace {

// Marks the rows whose `key` column holds `value` (of the screen, or of any for the
// expo) ready, or not ready again, in a transaction of its own: what it changed,
// nullopt when there are none. The requests they belong to follow: served once all
// their items are ready (`serveComplete`), back from the pass when one is not.
std::optional<Changed> setReady(db::Connection& conn, Station screen, std::string_view key, int64_t value, bool ready,
                                bool serveComplete) {
  const std::string k(key);
  const std::string where = " WHERE " + k + " = :" + k + (screen ? " AND TELA = :TELA" : "");
  db::Params params{{k, value}};
  if (screen) params.emplace_back("TELA", std::string(*screen));
  db::ResultSet took;  // how long the items made ready now took, for the preparation time histogram
  auto changed = inOwnTransaction(conn, [&]() -> std::optional<Changed> {
    const auto rows = conn.query("SELECT DISTINCT PEDIDO, TELA FROM DUNA_TELA_ITEM" + where +
                                     (ready ? " AND PRONTO IS NULL" : " AND PRONTO IS NOT NULL"),
                                 params);
    if (ready)
      took = conn.query("SELECT DATEDIFF(MILLISECOND FROM ENVIADO TO CURRENT_TIMESTAMP), TELA FROM DUNA_TELA_ITEM" +
                            where + " AND PRONTO IS NULL",
                        params);
    db::Query q(conn, std::string("UPDATE DUNA_TELA_ITEM SET PRONTO = ") + (ready ? "CURRENT_TIMESTAMP" : "NULL") +
                          where + (ready ? " AND PRONTO IS NULL" : " AND PRONTO IS NOT NULL"));
    q.setParams(params);
    q.execute();
    Changed changed;
    changed.rows = q.rowsAffected();
    if (changed.rows == 0 && conn.query("SELECT FIRST 1 1 FROM DUNA_TELA_ITEM" + where, params).rows.empty())
      return std::nullopt;
    std::set<int64_t> pedidos;
    for (const auto& r : rows.rows) {
      if (!r.at(0).isNull()) pedidos.insert(r.at(0).asInt64());
      addStation(changed.stations, r.at(1).asString());
    }
    for (int64_t pedido : pedidos) {
      if (ready && serveComplete)
        conn.execute(
            "UPDATE DUNA_TELA_ITEM SET SERVIDO = CURRENT_TIMESTAMP WHERE PEDIDO = :P AND SERVIDO IS NULL\n"
            "AND NOT EXISTS (SELECT 1 FROM DUNA_TELA_ITEM O WHERE O.PEDIDO = :P AND O.PRONTO IS NULL)",
            {{"P", pedido}});
      if (!ready)
        conn.execute("UPDATE DUNA_TELA_ITEM SET SERVIDO = NULL WHERE PEDIDO = :P AND SERVIDO IS NOT NULL",
                     {{"P", pedido}});
    }
    noteChanges(conn, changed);
    return changed;
  });
  if (changed)
    for (const auto& row : took.rows) observePrepTime(row.at(1).asString(), static_cast<double>(row.at(0).asInt64()) / 1000.0);
  return changed;
}

}  // namespace

std::optional<Changed> setItemReady(db::Connection& conn, Station screen, int64_t id, bool ready, bool serveComplete) {
  return setReady(conn, screen, "ID", id, ready, serveComplete);
}

std::optional<Changed> setCardReady(db::Connection& conn, std::string_view screen, int64_t card, bool ready,
                                    bool serveComplete) {
  return setReady(conn, screen, "CARTAO", card, ready, serveComplete);
}

std::optional<Changed> setOrderServed(db::Connection& conn, int64_t pedido, bool served) {
  const db::Params params{{"P", pedido}};
  return inOwnTransaction(conn, [&]() -> std::optional<Changed> {
    // The stations whose items the change opens or closes.
    const auto rows = conn.query(served ? "SELECT DISTINCT TELA FROM DUNA_TELA_ITEM WHERE PEDIDO = :P AND PRONTO IS NULL"
                                        : "SELECT DISTINCT TELA FROM DUNA_TELA_ITEM WHERE PEDIDO = :P AND PRONTO = SERVIDO",
                                 params);
    // One statement, one reading of the clock: the items its serving made ready are
    // those whose PRONTO equals SERVIDO, and only those open again when it comes back.
    db::Query q(conn, served ? "UPDATE DUNA_TELA_ITEM SET SERVIDO = CURRENT_TIMESTAMP,\n"
                               "PRONTO = COALESCE(PRONTO, CURRENT_TIMESTAMP)\n"
                               "WHERE PEDIDO = :P AND SERVIDO IS NULL"
                             : "UPDATE DUNA_TELA_ITEM SET PRONTO = CASE WHEN PRONTO = SERVIDO THEN NULL ELSE PRONTO END,\n"
                               "SERVIDO = NULL\n"
                               "WHERE PEDIDO = :P AND SERVIDO IS NOT NULL");
    q.setParams(params);
    q.execute();
    Changed changed;
    changed.rows = q.rowsAffected();
    if (changed.rows == 0 && conn.query("SELECT FIRST 1 1 FROM DUNA_TELA_ITEM WHERE PEDIDO = :P", params).rows.empty())
      return std::nullopt;
    for (const auto& r : rows.rows) addStation(changed.stations, r.at(0).asString());
    noteChanges(conn, changed);
    return changed;
  });
}

std::vector<CancelledItem> cancelledItems(db::Connection& conn, Station screen) {
  // A quantity read back from DOUBLE PRECISION may differ from MESA_ITEM's NUMERIC in
  // the last bits: only a drop by more than that counts.
  const std::string found =
      "SELECT I.ID, I.TELA FROM DUNA_TELA_ITEM I\n"
      "WHERE " + std::string(screen ? "I.TELA = :TELA AND " : "") +
      "I.PRONTO IS NULL AND I.CANCELADO IS NULL\n"
      "AND NOT EXISTS (SELECT 1 FROM MESA_ITEM MI WHERE MI.COD_MESA = I.COD_MESA AND MI.SEQ_ITEM = I.SEQ_ITEM\n"
      "AND (I.QUANTIDADE IS NULL OR MI.QUANTIDADE IS NULL OR MI.QUANTIDADE > I.QUANTIDADE - 0.0005))";
  db::Params params;
  if (screen) params.emplace_back("TELA", std::string(*screen));
  std::vector<CancelledItem> out;
  for (const auto& r : conn.query(found, params).rows) out.push_back({r.at(0).asInt64(), r.at(1).asString()});
  return out;
}

std::vector<std::string> markCancelled(db::Connection& conn, const std::vector<CancelledItem>& items) {
  std::vector<std::string> stations;
  if (items.empty()) return stations;
  // Another process's feed may be marking the same rows: theirs is as good as ours.
  conn.startTransaction(db::Connection::LockWait::NoWait);
  try {
    db::Query mark(conn, "UPDATE DUNA_TELA_ITEM SET CANCELADO = CURRENT_TIMESTAMP WHERE ID = :ID AND CANCELADO IS NULL");
    for (const auto& item : items) {
      mark.setParam("ID", item.id);
      try {
        mark.execute();
      } catch (const db::DbLockConflict&) {
        continue;
      }
      if (mark.rowsAffected() > 0) addStation(stations, item.tela);
    }
    for (const auto& station : stations) noteScreenChanged(conn, station);
    conn.commit();
  } catch (...) {
    rollbackQuietly(conn);
    throw;
  }
  return stations;
}

std::vector<std::string> markCancelled(db::Connection& conn, Station screen) {
  return markCancelled(conn, cancelledItems(conn, screen));
}

std::vector<PendingTicket> pendingTickets(db::Connection& conn, int32_t codMesa) {
  const auto rows = conn.query(
      "SELECT T.CARTAO, T.SEQ_ITEM, T.TELA, P.CODIGO, P.GRUPO FROM DUNA_TELA_ITEM T\n"
      "LEFT JOIN MESA_ITEM MI ON MI.COD_MESA = T.COD_MESA AND MI.SEQ_ITEM = T.SEQ_ITEM\n"
      "LEFT JOIN ACADPROD P ON P.CODIGO = MI.COD_PROD\n"
      "WHERE T.TICKET = 'P' AND T.COD_MESA = :M\n"
      "ORDER BY T.ID",
      {{"M", codMesa}});
  std::vector<PendingTicket> out;
  for (const auto& r : rows.rows)
    out.push_back({r.at(0).asInt64(), r.at(1).asInt32(), r.at(2).asString(), r.at(3).asInt32(), r.at(4).asInt32()});
  return out;
}

int64_t removeOldCards(db::Connection& conn, int32_t days) {
  if (conn.query(kRelation, {{"NAME", std::string("DUNA_TELA_ITEM")}}).rows.empty()) return 0;
  ensureTables(conn);
  if (days <= 0) return 0;
  // Whole requests only: none of their items open, made ready or served since the cut
  // (the database's clock).
  const db::Value cut =
      conn.query("SELECT DATEADD(-CAST(:DIAS AS INTEGER) DAY TO CURRENT_TIMESTAMP) FROM RDB$DATABASE", {{"DIAS", days}})
          .rows.at(0)
          .at(0);
  db::Query q(conn,
              "DELETE FROM DUNA_TELA_ITEM T\n"
              "WHERE T.PRONTO < :CORTE\n"
              "AND NOT EXISTS (SELECT 1 FROM DUNA_TELA_ITEM O WHERE O.PEDIDO = T.PEDIDO\n"
              "AND (O.PRONTO IS NULL OR O.PRONTO >= :CORTE OR O.SERVIDO >= :CORTE))");
  q.setParam("CORTE", cut);
  q.execute();
  return q.rowsAffected();
}

db::DateTime databaseNow(db::Connection& conn) {
  return conn.query("SELECT CURRENT_TIMESTAMP FROM RDB$DATABASE").rows.at(0).at(0).asDateTime();
}

std::string isoText(const db::DateTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.fraction / 10);
  return buf;
}

int64_t epochMillis(const db::DateTime& t) {
  constexpr double kUnixEpochDays = 25569;  // 1970-01-01 counted from 1899-12-30
  return std::llround((t.toDays() - kUnixEpochDays) * 86400000.0);
}

}  // namespace duna::screens
