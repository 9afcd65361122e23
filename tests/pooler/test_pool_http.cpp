// The attachment pool as requests see it, through the server program over HTTP:
// session and transaction state, another attachment's DDL, the read-only transaction
// of plain queries, edited settings, Pool=0, failures mid-transaction, and a Firebird
// server that stops and restarts between and during requests.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "db/connection.h"
#include "pooler/pooler_client.h"
#include "dataset/dataset_json.h"
#include "dataset/mem_table.h"
#include "support/firebird_test_db.h"
#include "support/private_firebird.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

using namespace duna;
using namespace duna::test;

namespace {

std::string iniFor(const TestDatabase& db, const std::string& extra = {}) {
  const auto& s = db.server();
  return "[DUNA1]\r\nDatabase=" + db.location() + "\r\nUsuario=" + s.user + "\r\nSenha=" + s.password + "\r\n" + extra;
}

// The first value of the first row of a query answered as RESULTDATA; nullopt for null.
std::optional<std::string> scalarOf(int port, const std::string& sql) {
  auto r = poolerCall(port, "ExecuteCommandJSON", statement(sql, false));
  if (r.status != 200 || r.error()) throw std::runtime_error("query failed: " + r.body.substr(0, 400));
  TMemTable t;
  datasetFromJson(r.param("Result").value_or(""), t);
  if (t.rowCount() == 0 || t.fields().empty() || std::holds_alternative<std::monostate>(t.value(size_t{0})))
    return std::nullopt;
  return valueAsString(t.value(size_t{0}));
}

// The rows of a query answered as RESULTDATA.
TMemTable tableOf(int port, const std::string& sql) {
  auto r = poolerCall(port, "ExecuteCommandJSON", statement(sql, false));
  if (r.status != 200 || r.error()) throw std::runtime_error("query failed: " + r.body.substr(0, 400));
  TMemTable t;
  datasetFromJson(r.param("Result").value_or(""), t);
  return t;
}

class PoolOverHttp : public ::testing::Test {
 protected:
  void start(const std::string& extra = {}) {
    server = std::make_unique<ServerProcess>(iniFor(database, extra));
    server->start();
  }
  int port() const { return server->port(); }
  // Another program's attachment to the same database (not pooled).
  std::unique_ptr<db::Connection> other() {
    return std::make_unique<db::Connection>([this](db::ConnectionSettings& s) {
      s = database.settings();
      s.poolSize = 0;
    });
  }
  // DDL on another attachment, in a transaction that waits at most `lockSeconds` for
  // an object in use; the failure's message, or empty.
  static std::string ddl(db::Connection& conn, const std::string& sql, int lockSeconds = 1) {
    try {
      conn.startTransaction(lockSeconds);
      conn.execute(sql);
      conn.commit();
      return {};
    } catch (const std::exception& e) {
      try {
        conn.rollback();
      } catch (...) {
      }
      return e.what();
    }
  }
  TestDatabase database;
  std::unique_ptr<ServerProcess> server;
};

TEST_F(PoolOverHttp, SessionStateOfOneRequestIsNotSeenByTheNext) {
  start();
  // Kept and reused: requests one after another share at most Pool (8) attachments.
  std::set<std::string> used;
  for (int i = 0; i < 9; ++i) used.insert(scalarOf(port(), "SELECT CURRENT_CONNECTION FROM RDB$DATABASE").value_or(""));
  EXPECT_LE(used.size(), 8u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(scalarOf(port(), "SELECT RDB$SET_CONTEXT('USER_SESSION', 'CLIENTE', '42') FROM RDB$DATABASE"), "0");
    EXPECT_EQ(scalarOf(port(), "SELECT RDB$GET_CONTEXT('USER_SESSION', 'CLIENTE') FROM RDB$DATABASE"), std::nullopt);
  }
  // Set by the database's own code, which the client's text does not show; and by
  // dynamic SQL.
  auto r = poolerCall(port(), "ExecuteCommandJSON",
                      statement("CREATE PROCEDURE MARCA_CLIENTE AS DECLARE X INTEGER; BEGIN "
                                "X = RDB$SET_CONTEXT('USER_SESSION', 'CLIENTE', '7'); END", true));
  ASSERT_FALSE(r.error()) << r.param("MessageError").value_or("");
  const std::string dynamic =
      "EXECUTE BLOCK AS BEGIN EXECUTE STATEMENT 'EXECUTE BLOCK AS DECLARE X INTEGER; BEGIN "
      "X = RDB$SET_' || 'CONTEXT(''USER_SESSION'', ''CLIENTE'', ''8''); END'; END";
  for (const std::string& sql : {std::string("EXECUTE PROCEDURE MARCA_CLIENTE"), dynamic}) {
    for (int i = 0; i < 2; ++i) {
      auto set = poolerCall(port(), "ExecuteCommandJSON", statement(sql, true));
      ASSERT_FALSE(set.error()) << sql << ": " << set.param("MessageError").value_or("");
      EXPECT_EQ(scalarOf(port(), "SELECT RDB$GET_CONTEXT('USER_SESSION', 'CLIENTE') FROM RDB$DATABASE"), std::nullopt) << sql;
    }
  }
}

// Clients at once on one kept attachment, some of whose requests leave context
// variables or temporary rows of the session or of the transaction (the read-only one
// that plain queries read in): no other request ever sees them, and the pool keeps
// lending its clean attachment.
TEST_F(PoolOverHttp, ManyClientsAtOnceNeverSeeAnotherOnesSessionState) {
  start("Pool=1\r\n");
  for (const char* sql : {"CREATE GLOBAL TEMPORARY TABLE TMP_PEDIDOS (X INTEGER) ON COMMIT PRESERVE ROWS",
                          "CREATE GLOBAL TEMPORARY TABLE TMP_ITENS (X INTEGER) ON COMMIT DELETE ROWS"}) {
    auto r = poolerCall(port(), "ExecuteCommandJSON", statement(sql, true));
    ASSERT_FALSE(r.error()) << r.param("MessageError").value_or("");
  }
  // Rows left by a plain query, in the read-only transaction it reads in.
  const std::string transactionRows =
      "EXECUTE BLOCK RETURNS (X INTEGER) AS BEGIN INSERT INTO TMP_ITENS VALUES (1); X = 1; SUSPEND; END";
  ASSERT_EQ(scalarOf(port(), transactionRows), "1");
  constexpr int kClients = 8, kRequests = 24;
  std::atomic<int> seen{0}, failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRequests; ++i) {
        try {
          switch ((c + i) % 6) {
            case 0:
              scalarOf(port(), "SELECT RDB$SET_CONTEXT('USER_SESSION', 'CLIENTE', '" + std::to_string(c) +
                                   "') FROM RDB$DATABASE");
              break;
            case 1:
              if (poolerCall(port(), "ExecuteCommandJSON", statement("INSERT INTO TMP_PEDIDOS VALUES (1)", true)).error())
                ++failed;
              break;
            case 2:
              scalarOf(port(), "SELECT RDB$SET_CONTEXT('USER_TRANSACTION', 'MESA', '" + std::to_string(c) +
                                   "') FROM RDB$DATABASE");
              break;
            case 3:
              if (scalarOf(port(), transactionRows) != "1") ++failed;
              break;
            default:
              if (scalarOf(port(), "SELECT RDB$GET_CONTEXT('USER_SESSION', 'CLIENTE') FROM RDB$DATABASE") ||
                  scalarOf(port(), "SELECT RDB$GET_CONTEXT('USER_TRANSACTION', 'MESA') FROM RDB$DATABASE") ||
                  scalarOf(port(), "SELECT (SELECT COUNT(*) FROM TMP_PEDIDOS) + (SELECT COUNT(*) FROM TMP_ITENS) "
                                   "FROM RDB$DATABASE") != "0")
                ++seen;
          }
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(failed, 0);
}

// Statements are not kept prepared across requests: another attachment's DROP INDEX
// and DROP TABLE of a table the pooler just read go through (while the server is
// idle, and at once while other requests keep coming), and a column that another
// attachment added is in the next SELECT *.
TEST_F(PoolOverHttp, AnotherAttachmentsDdlMeetsNoStatementLeftBehind) {
  start();
  auto ddlSide = other();
  for (const char* sql : {"CREATE TABLE T_LIVRE (A INTEGER)", "CREATE INDEX IX_LIVRE ON T_LIVRE (A)",
                          "CREATE TABLE T_OCUPADA (A INTEGER)", "CREATE INDEX IX_OCUPADA ON T_OCUPADA (A)",
                          "CREATE TABLE T_OUTRA (A INTEGER)"})
    ASSERT_EQ(ddl(*ddlSide, sql), "") << sql;
  for (const char* table : {"T_LIVRE", "T_OCUPADA", "T_OUTRA"})
    ddlSide->execute(std::string("INSERT INTO ") + table + " VALUES (1)");

  // Every kept attachment reads them (requests at once), by the index.
  for (const char* table : {"T_LIVRE", "T_OCUPADA"}) {
    std::vector<std::thread> readers;
    for (int c = 0; c < 4; ++c)
      readers.emplace_back([&, table] {
        for (int i = 0; i < 5; ++i) scalarOf(port(), std::string("SELECT A FROM ") + table + " WHERE A = 1");
      });
    for (auto& t : readers) t.join();
  }
  EXPECT_EQ(tableOf(port(), "SELECT * FROM T_LIVRE").fields().size(), 1u);
  ASSERT_EQ(ddl(*ddlSide, "ALTER TABLE T_LIVRE ADD B VARCHAR(10)"), "");
  const TMemTable altered = tableOf(port(), "SELECT * FROM T_LIVRE");
  ASSERT_EQ(altered.fields().size(), 2u);
  EXPECT_EQ(altered.fields()[1].name, "B");

  // Idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ddl(*ddlSide, "DROP INDEX IX_LIVRE"), "");
  EXPECT_EQ(ddl(*ddlSide, "DROP TABLE T_LIVRE"), "");

  // Under steady traffic on another table: within a second of the last read.
  std::atomic<bool> stop{false};
  std::atomic<int> traffic{0};
  std::vector<std::thread> load;
  for (int c = 0; c < 3; ++c)
    load.emplace_back([&] {
      while (!stop)
        if (scalarOf(port(), "SELECT A FROM T_OUTRA WHERE A = 1") == "1") ++traffic;
    });
  EXPECT_EQ(scalarOf(port(), "SELECT A FROM T_OCUPADA WHERE A = 1"), "1");
  const auto read = std::chrono::steady_clock::now();
  const std::string dropIndex = ddl(*ddlSide, "DROP INDEX IX_OCUPADA");
  const std::string dropTable = ddl(*ddlSide, "DROP TABLE T_OCUPADA");
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - read).count();
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_EQ(dropIndex, "");
  EXPECT_EQ(dropTable, "");
  EXPECT_LT(took, 1.0);
  EXPECT_GT(traffic, 0);
}

// The read-only transaction of plain queries: a monitoring read sees its own moment;
// a SELECT of a procedure that writes (before or after its first row) stores its row
// once, committed, and answers its rows once; the transaction kept on an idle
// attachment holds back no other transaction's garbage (the oldest active one
// advances past it); transaction control stays refused.
TEST_F(PoolOverHttp, PlainQueriesReadInAKeptReadOnlyTransactionThatHoldsNothing) {
  start("Pool=1\r\n");
  auto idOf = [](db::Connection& c) {
    return c.query("SELECT CURRENT_CONNECTION FROM RDB$DATABASE").rows.at(0).at(0).asInt64();
  };
  auto listsAttachment = [&](int64_t id) {
    const TMemTable t = tableOf(port(), "SELECT MON$ATTACHMENT_ID FROM MON$ATTACHMENTS");
    for (size_t i = 0; i < t.rowCount(); ++i)
      if (valueAsString(t.valueAt(i, 0)) == std::to_string(id)) return true;
    return false;
  };
  auto observer = other();
  const int64_t observerId = idOf(*observer);
  EXPECT_TRUE(listsAttachment(observerId));
  observer->close();
  EXPECT_FALSE(listsAttachment(observerId));
  auto later = other();
  EXPECT_TRUE(listsAttachment(idOf(*later)));

  const struct {
    const char* sql;
    size_t rows;
  } writers[] = {
      {"EXECUTE BLOCK RETURNS (N INTEGER) AS BEGIN INSERT INTO ACADGPRD (CODIGO) VALUES (71); N = 1; SUSPEND; END", 1},
      {"EXECUTE BLOCK RETURNS (N INTEGER) AS BEGIN N = 1; SUSPEND; INSERT INTO ACADGPRD (CODIGO) VALUES (72); "
       "N = 2; SUSPEND; END",
       2},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.sql);
    const TMemTable t = tableOf(port(), w.sql);
    ASSERT_EQ(t.rowCount(), w.rows);
    EXPECT_EQ(valueAsString(t.valueAt(w.rows - 1, 0)), std::to_string(w.rows));
  }
  const auto stored = later->query("SELECT CODIGO FROM ACADGPRD ORDER BY CODIGO").rows;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0][0].asInt32(), 71);
  EXPECT_EQ(stored[1][0].asInt32(), 72);

  // The pool's kept attachment, idle with its read-only transaction started before
  // this one's.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto marks = later->query(
      "SELECT MON$OLDEST_ACTIVE, CURRENT_TRANSACTION, (SELECT MIN(MON$TRANSACTION_ID) FROM MON$TRANSACTIONS "
      "WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION) FROM MON$DATABASE").rows.at(0);
  ASSERT_FALSE(marks[2].isNull());
  EXPECT_LT(marks[2].asInt64(), marks[1].asInt64());
  EXPECT_EQ(marks[0].asInt64(), marks[1].asInt64());

  for (const char* sql : {"COMMIT", "ROLLBACK", "SET TRANSACTION READ ONLY"})
    for (bool execute : {false, true}) {
      SCOPED_TRACE(sql);
      auto r = poolerCall(port(), "ExecuteCommandJSON", statement(sql, execute));
      EXPECT_TRUE(r.error());
      EXPECT_EQ(r.param("MessageError").value_or(""), std::string(db::kTransactionControlRefused));
    }
  EXPECT_EQ(scalarOf(port(), "SELECT COUNT(*) FROM ACADGPRD"), "2");
}

TEST_F(PoolOverHttp, ARequestThatFailsMidTransactionLeavesNothingOpen) {
  start();
  auto r = poolerCall(port(), "ExecuteCommandJSON",
                      statement("EXECUTE BLOCK AS BEGIN INSERT INTO ACADGPRD (CODIGO) VALUES (5); "
                                "INSERT INTO ACADGPRD (CODIGO) VALUES (5); END", true));
  EXPECT_TRUE(r.error());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(scalarOf(port(), "SELECT COUNT(*) FROM MON$TRANSACTIONS WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION"), "1");
    EXPECT_EQ(scalarOf(port(), "SELECT COUNT(*) FROM ACADGPRD"), "0");
  }
}

TEST_F(PoolOverHttp, AnEditedIniIsUsedByTheNextRequest) {
  start();
  EXPECT_EQ(scalarOf(port(), "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'OSPEDIDO'"), "1");
  TestDatabase other(false);
  writeAll(server->dir() / "srvdunapedido.ini", iniFor(other) + "[SERVER]\r\nPorta=" + std::to_string(port()) + "\r\n");
  EXPECT_EQ(scalarOf(port(), "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'OSPEDIDO'"), "0");
  server->stop();  // its attachments go before the databases are dropped
}

// StatementTimeoutSec: a statement still running at the limit is cancelled; the request
// answers the database's cancel message and nothing of it stays.
TEST_F(PoolOverHttp, AStatementPastItsTimeLimitIsCancelledAndLeavesNothing) {
  start("StatementTimeoutSec=1\r\n");
  const auto start = std::chrono::steady_clock::now();
  auto r = poolerCall(port(), "ExecuteCommandJSON",
                      statement("EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN INSERT INTO ACADGPRD (CODIGO) VALUES (9); "
                                "WHILE (I < 2000000000) DO I = I + 1; END",
                                true));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(r.error());
  EXPECT_NE(r.param("MessageError").value_or("").find("operation was cancelled"), std::string::npos)
      << r.param("MessageError").value_or("");
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 3.0);
  EXPECT_EQ(scalarOf(port(), "SELECT COUNT(*) FROM ACADGPRD"), "0");
  EXPECT_EQ(scalarOf(port(), "SELECT COUNT(*) FROM RDB$DATABASE"), "1");
  // A plain query, in the read-only transaction.
  const auto queryStart = std::chrono::steady_clock::now();
  r = poolerCall(port(), "ExecuteCommandJSON",
                 statement("SELECT COUNT(*) FROM RDB$FIELDS A, RDB$FIELDS B, RDB$FIELDS C, RDB$FIELDS D", false));
  const double queryTook = std::chrono::duration<double>(std::chrono::steady_clock::now() - queryStart).count();
  EXPECT_TRUE(r.error());
  EXPECT_NE(r.param("MessageError").value_or("").find("operation was cancelled"), std::string::npos)
      << r.param("MessageError").value_or("");
  EXPECT_LT(queryTook, 3.0);
  EXPECT_EQ(scalarOf(port(), "SELECT COUNT(*) FROM RDB$DATABASE"), "1");
}

TEST_F(PoolOverHttp, PoolZeroAttachesForEveryRequest) {
  start("Pool=0\r\n");
  const auto first = scalarOf(port(), "SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
  EXPECT_NE(scalarOf(port(), "SELECT CURRENT_CONNECTION FROM RDB$DATABASE"), first);
}

TEST(PoolRestart, TheServerRecoversWhenFirebirdStopsAndReturns) {
  PrivateFirebird fb;
  TestDatabase database(fb.server(), true);
  ServerProcess server(iniFor(database));
  server.start();
  EXPECT_EQ(scalarOf(server.port(), "SELECT COUNT(*) FROM ACADPROD"), "0");

  // Restarted between two requests: the second succeeds on a fresh attachment.
  fb.run("pause");
  fb.run("resume");
  EXPECT_EQ(scalarOf(server.port(), "SELECT COUNT(*) FROM ACADPROD"), "0");

  // Stopped: clear failures, and the program keeps serving.
  fb.run("pause");
  for (const char* command : {"ExecuteCommandJSON", "GetTableNames"}) {
    SCOPED_TRACE(command);
    auto r = poolerCall(server.port(), command, statement("SELECT COUNT(*) FROM ACADPROD", false));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.error());
    EXPECT_NE(r.param("MessageError").value_or("").find("Unable to complete network request"), std::string::npos)
        << r.param("MessageError").value_or("");
  }
  EXPECT_EQ(request(server.port(), "GET", "/").status, 200);

  // Back: the pool recovers.
  fb.run("resume");
  EXPECT_EQ(scalarOf(server.port(), "SELECT COUNT(*) FROM ACADPROD"), "0");
  server.stop();
}

}  // namespace

namespace {

// Seconds since `start`.
double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A frozen Firebird (SIGSTOP: it keeps its connections and answers nothing) fails each
// pooled request within the connect time-out: the check of a kept attachment, a fresh
// attach, and a statement caught running by the freeze. Once it runs again, so do the
// requests.
TEST(PoolFreeze, AFrozenServerFailsRequestsWithinTheTimeLimits) {
  PrivateFirebird fb;
  TestDatabase database(fb.server(), true);
  ServerProcess server(iniFor(database, "ConnectTimeout=2\r\nStatementTimeoutSec=1\r\n"));
  server.start();
  EXPECT_EQ(scalarOf(server.port(), "SELECT COUNT(*) FROM ACADPROD"), "0");
  // The attachments kept (the start-up check's and this request's, or one of them),
  // once their checks are done.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string metrics = request(server.port(), "GET", "/metrics/").body;
  const std::string gauge = "\nsrvdunapedido_pool_attachments_kept ";
  ASSERT_NE(metrics.find(gauge), std::string::npos) << metrics;
  const size_t kept = std::stoul(metrics.substr(metrics.find(gauge) + gauge.size()));
  ASSERT_GE(kept, 1u);

  fb.run("freeze");
  std::vector<std::thread> clients;
  std::vector<PoolerReply> replies(3);
  std::vector<double> took(3);
  for (size_t i = 0; i < replies.size(); ++i)
    clients.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      replies[i] = poolerCall(server.port(), "ExecuteCommandJSON", statement("SELECT COUNT(*) FROM ACADPROD", false));
      took[i] = since(start);
    });
  for (auto& t : clients) t.join();
  size_t silent = 0;
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_TRUE(replies[i].error()) << replies[i].body;
    EXPECT_LT(took[i], 2 + 3.0);
    silent += replies[i].param("MessageError").value_or("").find("did not answer within 2 s") != std::string::npos;
  }
  // Each kept one; the others attached afresh and met the connect time-out.
  EXPECT_EQ(silent, std::min<size_t>(kept, replies.size()));
  fb.run("thaw");
  EXPECT_EQ(scalarOf(server.port(), "SELECT COUNT(*) FROM ACADPROD"), "0");

  // Frozen while a statement runs: cancelled at the statement limit, the link cut when
  // the server does not answer the cancel either.
  const auto start = std::chrono::steady_clock::now();
  std::thread freezer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fb.run("freeze");
  });
  auto r = poolerCall(server.port(), "ExecuteCommandJSON",
                      statement("EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < 2000000000) DO I = I + 1; END",
                                true));
  freezer.join();
  EXPECT_TRUE(r.error());
  EXPECT_LT(since(start), 1 + 2 + 3.0);
  fb.run("thaw");
  EXPECT_EQ(scalarOf(server.port(), "SELECT COUNT(*) FROM ACADPROD"), "0");
  server.stop();
}

}  // namespace
