// Query results of several megabytes through the server program over HTTP, against the
// Firebird server: the rows go into the reply as they are fetched, the reply is whole
// and reads back row for row, and a result past [SERVER] MaxReplyMB fails clearly.
#include <gtest/gtest.h>

#include "dataset/dataset_json.h"
#include "dataset/mem_table.h"
#include "pooler/pooler_client.h"
#include "support/firebird_test_db.h"
#include "support/server_process.h"

using namespace duna;
using namespace duna::test;

namespace {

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
  const auto& s = database.server();
  const int port = freePort();
  ServerProcess server("[SERVER]\r\nPorta=" + std::to_string(port) + "\r\nMaxReplyMB=3\r\n[DUNA1]\r\nDatabase=" +
                           database.location() + "\r\nUsuario=" + s.user + "\r\nSenha=" + s.password + "\r\n",
                       port);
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
