// The attachment pool as requests see it, through the server program over HTTP:
// session state, edited settings, Pool=0, failures mid-transaction, and a Firebird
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

class PoolOverHttp : public ::testing::Test {
 protected:
  void start(const std::string& extra = {}) {
    server = std::make_unique<ServerProcess>(iniFor(database, extra));
    server->start();
  }
  int port() const { return server->port(); }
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

// Clients at once, some of whose requests leave context variables or temporary rows:
// no other request ever sees them, and the pool keeps lending its clean attachments.
TEST_F(PoolOverHttp, ManyClientsAtOnceNeverSeeAnotherOnesSessionState) {
  start("Pool=4\r\n");
  auto r = poolerCall(port(), "ExecuteCommandJSON",
                      statement("CREATE GLOBAL TEMPORARY TABLE TMP_PEDIDOS (X INTEGER) ON COMMIT PRESERVE ROWS", true));
  ASSERT_FALSE(r.error()) << r.param("MessageError").value_or("");
  constexpr int kClients = 8, kRequests = 24;
  std::atomic<int> seen{0}, failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRequests; ++i) {
        try {
          switch ((c + i) % 4) {
            case 0:
              scalarOf(port(), "SELECT RDB$SET_CONTEXT('USER_SESSION', 'CLIENTE', '" + std::to_string(c) +
                                   "') FROM RDB$DATABASE");
              break;
            case 1:
              if (poolerCall(port(), "ExecuteCommandJSON", statement("INSERT INTO TMP_PEDIDOS VALUES (1)", true)).error())
                ++failed;
              break;
            default:
              if (scalarOf(port(), "SELECT RDB$GET_CONTEXT('USER_SESSION', 'CLIENTE') FROM RDB$DATABASE") ||
                  scalarOf(port(), "SELECT COUNT(*) FROM TMP_PEDIDOS") != "0")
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
