/*
 * Runs GetProximoCodigo against a real test database and checks both the number it returns and
 * what it hands to the log writer. The fixture gives each test its own database, a connection that
 * fetches its settings on opening, and a log kept in memory. Success gives the highest CODIGO plus
 * one and no message. The failures tried here give 0 and one message instead of an exception.
 */
#include <gtest/gtest.h>

#include "db/code_allocation.h"
#include "base/error_log.h"
#include "support/firebird_test_db.h"
#include "support/temp_dir.h"

namespace duna::db {
namespace {

class CodeAllocation : public ::testing::Test {
 protected:
  test::TestDatabase db;
  // The hook reads db when the connection opens, so db is declared first: it is built before conn
  // and destroyed after it.
  Connection conn{[this](ConnectionSettings& s) { s = db.settings(); }};
  std::vector<std::string> entries;
  LogWriter log = [this](std::string_view m) { entries.emplace_back(m); };
};

TEST_F(CodeAllocation, NextCodeIsHighestPlusOne) {
  EXPECT_EQ(GetProximoCodigo(conn, "OSPEDIDO", log), 1);
  // One transaction spans all 41 inserts; without it each would commit separately.
  conn.startTransaction();
  for (int code = 1; code <= 41; ++code) conn.execute("INSERT INTO OSPEDIDO (CODIGO) VALUES (:C)", {{"C", code}});
  conn.commit();
  EXPECT_EQ(GetProximoCodigo(conn, "OSPEDIDO", log), 42);
  EXPECT_EQ(GetProximoCodigo(conn, "ospedido", log), 42);
  EXPECT_EQ(GetProximoCodigo(conn, "AcadProd", log), 1);
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(conn.inTransaction());
}

TEST_F(CodeAllocation, FailuresAreLoggedAndGiveZero) {
  const std::string heading = "Falha \"GetProximoCodigo\"\r\n";
  // The first name reaches the database and gets its message; the other three are not plain table
  // names.
  struct Case {
    const char* table;
    const char* message;
  } cases[] = {
      {"NAO_EXISTE", "Table unknown\n-NAO_EXISTE"},
      {"OSPEDIDO WHERE 1=0", "Invalid table name"},
      {"OSPEDIDO;", "Invalid table name"},
      {"", "Invalid table name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    entries.clear();
    EXPECT_EQ(GetProximoCodigo(conn, c.table, log), 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].rfind(heading, 0), 0u) << entries[0];
    EXPECT_NE(entries[0].find(c.message), std::string::npos) << entries[0];
  }
  EXPECT_FALSE(conn.inTransaction());

  // A connection that cannot open: one entry with the client's message.
  entries.clear();
  Connection broken([](ConnectionSettings& s) { s.database = ""; });
  EXPECT_EQ(GetProximoCodigo(broken, "OSPEDIDO", log), 0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("I/O error during \"open\" operation"), std::string::npos) << entries[0];
}

TEST_F(CodeAllocation, WritesOneEntryToTheErrorLog) {
  test::TempDir dir;
  ErrorLog errors(dir.path());
  EXPECT_EQ(GetProximoCodigo(conn, "NAO_EXISTE", [&](std::string_view m) { errors.write(m); }), 0);
  const std::string text = test::readAll(errors.fileFor(std::chrono::system_clock::now()));
  const std::string bar(38, '=');
  EXPECT_EQ(text.rfind(bar + "\r\n", 0), 0u);
  EXPECT_NE(text.find("\r\nFalha \"GetProximoCodigo\"\r\nDynamic SQL Error"), std::string::npos) << text;
  // The search advances one character at a time, so a bar of 39 signs would count twice; a total
  // of 2 therefore also fixes the length at 38.
  size_t bars = 0;
  for (size_t p = text.find(bar); p != std::string::npos; p = text.find(bar, p + 1)) ++bars;
  EXPECT_EQ(bars, 2u);
}

}  // namespace
}  // namespace duna::db
