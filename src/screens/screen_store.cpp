#include "screens/screen_store.h"

#include "screens/screen_changes.h"

#include <cmath>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <thread>
#include <set>

namespace duna::screens {

namespace {

struct SchemaObject {
  const char* catalogue;  // the query that finds it by name
  const char* name;
  const char* ddl;
};

constexpr const char* kRelation = "SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = :NAME";
constexpr const char* kIndex = "SELECT 1 FROM RDB$INDICES WHERE RDB$INDEX_NAME = :NAME";
constexpr const char* kGenerator = "SELECT 1 FROM RDB$GENERATORS WHERE RDB$GENERATOR_NAME = :NAME";

// In order: the table before its indexes. Texts keep the database's own character set.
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
     "CONSTRAINT PK_DUNA_TELA_ITEM PRIMARY KEY (ID))"},
    // Open items of a screen; the cards of a request; the last ones made ready.
    {kIndex, "IX_DUNA_TELA_ITEM_PRONTO", "CREATE INDEX IX_DUNA_TELA_ITEM_PRONTO ON DUNA_TELA_ITEM (TELA, PRONTO)"},
    {kIndex, "IX_DUNA_TELA_ITEM_CARTAO", "CREATE INDEX IX_DUNA_TELA_ITEM_CARTAO ON DUNA_TELA_ITEM (CARTAO)"},
    {kIndex, "IX_DUNA_TELA_ITEM_RECENTE",
     "CREATE DESCENDING INDEX IX_DUNA_TELA_ITEM_RECENTE ON DUNA_TELA_ITEM (TELA, PRONTO)"},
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
    "ID, CARTAO, COD_MESA, SEQ_ITEM, PRODUTO, QUANTIDADE, OBS, ENVIADO, PRONTO";

constexpr std::string_view kPutSql =
    "INSERT INTO DUNA_TELA_ITEM (ID, TELA, CARTAO, COD_MESA, SEQ_ITEM, PRODUTO, QUANTIDADE, OBS, ENVIADO)\n"
    "SELECT NEXT VALUE FOR DUNA_TELA_ID, :TELA, :CARTAO, MI.COD_MESA, MI.SEQ_ITEM,\n"
    "SUBSTRING(P.NOME FROM 1 FOR 200), MI.QUANTIDADE, SUBSTRING(MI.OBS FROM 1 FOR 1000), CURRENT_TIMESTAMP\n"
    "FROM MESA_ITEM MI\n"
    "INNER JOIN ACADPROD P ON P.CODIGO = MI.COD_PROD\n"
    "WHERE MI.COD_MESA=:COD_MESA AND MI.SEQ_ITEM=:SEQ_ITEM";

std::string select(std::string_view rest) { return "SELECT " + std::string(kColumns) + " FROM DUNA_TELA_ITEM " + std::string(rest); }

std::vector<ScreenItem> readItems(const db::ResultSet& rs) {
  std::vector<ScreenItem> out;
  out.reserve(rs.rows.size());
  for (const db::Row& r : rs.rows) {
    ScreenItem it;
    it.id = r.at(0).asInt64();
    it.card = r.at(1).asInt64();
    it.codMesa = r.at(2).asInt32();
    it.seqItem = r.at(3).asInt32();
    it.produto = r.at(4).asString();
    if (!r.at(5).isNull()) it.quantidade = r.at(5).asDouble();
    it.obs = r.at(6).asString();
    it.enviado = r.at(7).asDateTime();
    if (!r.at(8).isNull()) it.pronto = r.at(8).asDateTime();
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

}  // namespace

void ensureTables(db::Connection& conn) {
  conn.open();
  const std::string where = conn.openedWith().database;
  {
    std::lock_guard lock(ensuredMutex());
    if (ensured().count(where)) return;
  }
  // One thread of the process makes them: two attachments creating the same index at
  // once can fail both ("too many keys defined for index"). Another process doing the
  // same at this moment is met by a few tries.
  static std::mutex making;
  std::lock_guard one(making);
  {
    std::lock_guard lock(ensuredMutex());
    if (ensured().count(where)) return;
  }
  for (const SchemaObject& o : kSchema) {
    for (int attempt = 1; !exists(conn, o); ++attempt) {
      try {
        conn.execute(o.ddl);
        break;
      } catch (const db::DbError&) {
        if (exists(conn, o)) break;  // made meanwhile by another process: no failure
        if (attempt >= 3) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
      }
    }
  }
  std::lock_guard lock(ensuredMutex());
  ensured().insert(where);
}

int64_t newCard(db::Connection& conn) {
  return conn.query("SELECT NEXT VALUE FOR DUNA_TELA_ID FROM RDB$DATABASE").rows.at(0).at(0).asInt64();
}

ItemWriter::ItemWriter(db::Connection& conn) : conn_(conn), put_(conn, kPutSql) {}
ItemWriter::~ItemWriter() = default;

bool ItemWriter::put(std::string_view screen, int64_t card, int32_t codMesa, int32_t seqItem) {
  put_.setParam("TELA", screen);
  put_.setParam("CARTAO", card);
  put_.setParam("COD_MESA", codMesa);
  put_.setParam("SEQ_ITEM", seqItem);
  put_.execute();
  if (put_.rowsAffected() == 0) return false;
  noteScreenChanged(conn_, screen);
  return true;
}

std::vector<ScreenItem> openItems(db::Connection& conn, std::string_view screen) {
  return readItems(conn.query(select("WHERE TELA = :TELA AND PRONTO IS NULL ORDER BY ENVIADO, ID"),
                              {{"TELA", std::string(screen)}}));
}

std::vector<ScreenItem> openCardItems(db::Connection& conn, std::string_view screen) {
  // The open cards first (few rows through the index), then their items by card.
  return readItems(conn.query(
      "SELECT I.ID, I.CARTAO, I.COD_MESA, I.SEQ_ITEM, I.PRODUTO, I.QUANTIDADE, I.OBS, I.ENVIADO, I.PRONTO\n"
      "FROM (SELECT DISTINCT CARTAO FROM DUNA_TELA_ITEM WHERE TELA = :TELA AND PRONTO IS NULL) A\n"
      "INNER JOIN DUNA_TELA_ITEM I ON I.CARTAO = A.CARTAO\n"
      "WHERE I.TELA = :TELA\n"
      "ORDER BY I.CARTAO, I.SEQ_ITEM, I.ID",
      {{"TELA", std::string(screen)}}));
}

std::vector<ScreenItem> recentCardItems(db::Connection& conn, std::string_view screen, size_t cards) {
  // The latest ready entries, newest first (through the descending index), give the
  // cards; a card that still has an open item is not one that was cleared.
  const auto latest = conn.query(
      "SELECT FIRST 200 CARTAO FROM DUNA_TELA_ITEM WHERE TELA = :TELA AND PRONTO IS NOT NULL\n"
      "ORDER BY TELA DESC, PRONTO DESC",
      {{"TELA", std::string(screen)}});
  std::vector<int64_t> order;
  for (const auto& r : latest.rows) {
    const int64_t c = r.at(0).asInt64();
    bool seen = false;
    for (int64_t o : order) seen = seen || o == c;
    if (!seen) order.push_back(c);
  }
  std::vector<ScreenItem> out;
  size_t taken = 0;
  for (int64_t c : order) {
    if (taken == cards) break;
    auto items = readItems(conn.query(select("WHERE CARTAO = :CARTAO AND TELA = :TELA ORDER BY SEQ_ITEM, ID"),
                                      {{"CARTAO", c}, {"TELA", std::string(screen)}}));
    bool open = false;
    for (const auto& it : items) open = open || !it.pronto;
    if (open || items.empty()) continue;
    ++taken;
    for (auto& it : items) out.push_back(std::move(it));
  }
  return out;
}

std::optional<ScreenItem> item(db::Connection& conn, std::string_view screen, int64_t id) {
  auto items = readItems(conn.query(select("WHERE ID = :ID AND TELA = :TELA"), {{"ID", id}, {"TELA", std::string(screen)}}));
  if (items.empty()) return std::nullopt;
  return std::move(items.front());
}

namespace {

// Marks the screen's rows whose `key` column holds `value` ready (or not ready again),
// in a transaction of its own: the rows it changed, nullopt when the screen has none.
std::optional<int64_t> setReady(db::Connection& conn, std::string_view screen, std::string_view key, int64_t value,
                                bool ready) {
  const std::string k(key);
  const std::string where = " WHERE " + k + " = :" + k + " AND TELA = :TELA";
  const db::Params params{{k, value}, {"TELA", std::string(screen)}};
  conn.startTransaction(5);  // another tablet's tap on the same rows: wait for it, not for ever
  try {
    db::Query q(conn, std::string("UPDATE DUNA_TELA_ITEM SET PRONTO = ") + (ready ? "CURRENT_TIMESTAMP" : "NULL") +
                          where + (ready ? " AND PRONTO IS NULL" : " AND PRONTO IS NOT NULL"));
    q.setParams(params);
    q.execute();
    const int64_t n = q.rowsAffected();
    if (n == 0 && conn.query("SELECT FIRST 1 1 FROM DUNA_TELA_ITEM" + where, params).rows.empty()) {
      conn.rollback();
      return std::nullopt;
    }
    if (n > 0) noteScreenChanged(conn, screen);
    conn.commit();
    return n;
  } catch (...) {
    try {
      conn.rollback();
    } catch (...) {
    }
    throw;
  }
}

}  // namespace

std::optional<int64_t> setItemReady(db::Connection& conn, std::string_view screen, int64_t id, bool ready) {
  return setReady(conn, screen, "ID", id, ready);
}

std::optional<int64_t> setCardReady(db::Connection& conn, std::string_view screen, int64_t card, bool ready) {
  return setReady(conn, screen, "CARTAO", card, ready);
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
