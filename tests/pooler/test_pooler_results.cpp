// Query results of several megabytes through the server program over HTTP, against the
// Firebird server: the rows go into the reply as they are fetched, the reply is whole
// and reads back row for row, a result past [SERVER] MaxReplyMB fails clearly, and no
// command reads past it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "dataset/dataset_json.h"
#include "db/connection.h"
#include "dataset/mem_table.h"
#include "pooler/pooler_client.h"
#include "support/firebird_test_db.h"
#include "support/server_process.h"

using namespace duna;
using namespace duna::test;

namespace {

// The program on `port` with [SERVER] MaxReplyMB and the test database as DUNA1.
std::string serverIni(int port, int maxReplyMB, const TestDatabase& database) {
  const auto& s = database.server();
  return "[SERVER]\r\nPorta=" + std::to_string(port) + "\r\nMaxReplyMB=" + std::to_string(maxReplyMB) +
         "\r\n[DUNA1]\r\nDatabase=" + database.location() + "\r\nUsuario=" + s.user + "\r\nSenha=" + s.password +
         "\r\n";
}

// `thousands` times 1000 rows of about 140 bytes of JSON each (a 100-character text
// among them), CODIGO counting from 1.
std::string rowsSql(int thousands) {
  return "WITH RECURSIVE N AS (SELECT 1 AS I FROM RDB$DATABASE UNION ALL SELECT I + 1 FROM N WHERE I < 1000)\n"
         "SELECT A.I + 1000 * (B.I - 1) AS CODIGO, 'Linha ' || LPAD('', 94, 'x') AS NOME, A.I * 1.25 AS PRECO\n"
         "FROM N A CROSS JOIN N B WHERE B.I <= " +
         std::to_string(thousands) + " ORDER BY 1";
}

}  // namespace

TEST(PoolerResults, LargeResultsAreWholeAndPastTheLimitFailClearly) {
  TestDatabase database;
  const int port = freePort();
  ServerProcess server(serverIni(port, 3, database), port);
  server.start();

  // About 1.9 MB: under the limit, larger than what the reply copies.
  auto r = poolerCall(port, "ExecuteCommandJSON", statement(rowsSql(10), false));
  ASSERT_EQ(r.status, 200);
  ASSERT_FALSE(r.error()) << r.param("MessageError").value_or("");
  EXPECT_EQ(r.result, kOK);
  EXPECT_GT(r.body.size(), 1500000u);
  TMemTable t;
  datasetFromJson(r.param("Result").value_or(""), t);
  ASSERT_EQ(t.rowCount(), 10000u);
  for (size_t row : {size_t{0}, size_t{4321}, size_t{9999}}) {
    EXPECT_EQ(valueAsInteger(t.valueAt(row, 0)), static_cast<int64_t>(row + 1));
    EXPECT_EQ(valueAsString(t.valueAt(row, 1)), "Linha " + std::string(94, 'x'));
    EXPECT_DOUBLE_EQ(valueAsFloat(t.valueAt(row, 2)), static_cast<double>(row % 1000 + 1) * 1.25);
  }

  // About 5.6 MB: past the limit. Nothing is answered but the failure; the next
  // request is served as usual.
  r = poolerCall(port, "ExecuteCommandJSON", statement(rowsSql(30), false));
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.error());
  EXPECT_EQ(r.result, kNOK);
  EXPECT_NE(r.param("MessageError").value_or("").find("MaxReplyMB"), std::string::npos) << r.param("MessageError").value_or("");
  EXPECT_EQ(r.param("Result").value_or(""), "");
  EXPECT_LT(r.body.size(), 10000u);

  r = poolerCall(port, "ExecuteCommandJSON", statement(rowsSql(1), false));
  EXPECT_FALSE(r.error()) << r.param("MessageError").value_or("");
  datasetFromJson(r.param("Result").value_or(""), t);
  EXPECT_EQ(t.rowCount(), 1000u);
  EXPECT_EQ(server.stop(), 0);
}

namespace {

// A figure of the program's /proc status in MB ("VmRSS", "VmHWM": the peak since the
// last resetPeak).
double statusMB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return -1;
}

void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

}  // namespace

// Whatever the client appends to its text, a command reads rows only within the reply
// limit: InsertMySQLReturnID whose text turns the appended id query into a comment runs
// the client's SELECT and reads its first row only; a BLOB larger than the limit fails
// once the limit has been read, in a query and in that first row. The program's peak
// memory stays near where it was.
TEST(PoolerResults, NoCommandReadsPastTheLimit) {
  TestDatabase database;
  {
    db::Connection conn([&database](db::ConnectionSettings& s) {
      s = database.settings();
      s.poolSize = 0;
    });
    conn.execute("CREATE TABLE BLOBS (B BLOB SUB_TYPE 1)");
    conn.execute("INSERT INTO BLOBS (B) VALUES (:B)", {{"B", db::Value(std::string(40 * 1024 * 1024, 'b'))}});
  }
  const int port = freePort();
  ServerProcess server(serverIni(port, 5, database), port);
  server.start();
  auto insertReturnId = [&](const std::string& sql) {
    return poolerCall(port, "InsertMySQLReturnID",
                      {{"Pooler", kPooler}, {"SQL", sql}, boolParam("Error", false), {"MessageError", ""}, {"Result", ""}});
  };
  EXPECT_EQ(insertReturnId("SELECT FIRST 1 42 AS ID FROM RDB$DATABASE --").param("Result"), "42");  // warms up
  const double idle = statusMB(server.pid(), "VmRSS");
  const bool underSanitizer = std::getenv("ASAN_OPTIONS") || std::getenv("TSAN_OPTIONS");

  struct Case {
    const char* name;
    std::string command, sql;
    bool error;
    std::string result;
  };
  // About 100 MB of rows, unordered so that the first comes at once.
  std::string manyRows = rowsSql(700);
  manyRows.erase(manyRows.rfind(" ORDER BY 1"));
  const Case cases[] = {
      {"a SELECT behind a comment", "InsertMySQLReturnID", manyRows + " --", false, "-1"},
      {"a SELECT behind a comment, with an ID", "InsertMySQLReturnID",
       "SELECT CODIGO AS ID, NOME FROM (" + manyRows + ") --", false, "1"},
      {"a large BLOB behind a comment", "InsertMySQLReturnID", "SELECT B AS ID FROM BLOBS --", true, "-1"},
      {"a large BLOB", "ExecuteCommandJSON", "SELECT B FROM BLOBS", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetPeak(server.pid());
    const auto r = c.command == "ExecuteCommandJSON" ? poolerCall(port, c.command, statement(c.sql, false))
                                                     : insertReturnId(c.sql);
    const double peak = statusMB(server.pid(), "VmHWM");
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_EQ(r.error(), c.error) << r.param("MessageError").value_or("");
    if (c.error) {
      EXPECT_NE(r.param("MessageError").value_or("").find("MaxReplyMB"), std::string::npos)
          << r.param("MessageError").value_or("");
    }
    if (!c.result.empty()) {
      EXPECT_EQ(r.param("Result").value_or(""), c.result);
    }
    if (!underSanitizer) {  // whose shadow memory grows with every allocation
      EXPECT_LT(peak - idle, 20.0) << "peak " << peak << " MB, idle " << idle << " MB";
      EXPECT_LT(statusMB(server.pid(), "VmRSS") - idle, 10.0);
    }
  }
  EXPECT_EQ(server.stop(), 0);
}
