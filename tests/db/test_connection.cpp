// The connection against a real Firebird server: opening on first use with settings
// read at each opening, failed openings, the transaction rule, one connection per thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/connection.h"
#include "db/ini_settings.h"
#include "db/shared_connection.h"
#include "support/firebird_test_db.h"
#include "support/temp_dir.h"

namespace duna::db {
namespace {

using test::TestDatabase;

// The values are pasted in as they are, so none may hold a line break. Porta occurs under both
// sections, and only the section tells the two apart.
std::string iniText(const std::string& database, const std::string& user, const std::string& password) {
  return "[SERVER]\r\nPorta=8080\r\n[DUNA1]\r\nDatabase=" + database + "\r\nPorta=3050\r\nUsuario=" + user +
         "\r\nSenha=" + password + "\r\n";
}

// A connection configured the way the service module configures its own: the hook
// reads [DUNA1] from an INI file at each opening, and counts its calls.
struct IniConnection {
  // The hook captures this, so an IniConnection must stay where it was built; a copy would still
  // update the old object. The path and the counter are declared before conn because they have to
  // exist for as long as conn may call the hook.
  explicit IniConnection(std::filesystem::path p)
      : ini(std::move(p)), conn([this](ConnectionSettings& s) {
          ++hookCalls;
          s = readDatabaseSettings(ini);
        }) {}
  std::filesystem::path ini;
  int hookCalls = 0;
  Connection conn;
};

// The table name is joined into the text because SQL takes no parameter in that place. COUNT(*)
// gives one row even for an empty table, so at(0) finds it.
int countRows(Connection& c, const std::string& table) {
  return c.query("SELECT COUNT(*)\nFROM " + table).rows.at(0).at(0).asInt32();
}

TEST(Connection, OpensAtFirstStatementAndReadsSettingsAtEachOpening) {
  TestDatabase db1, db2;
  test::TempDir dir;
  const auto ini = dir / "srvdunapedido.ini";
  // Each database gets one row holding its own name, so reading MST_CADS later tells which of the
  // two a connection is attached to.
  for (auto* db : {&db1, &db2}) {
    Connection c([db](ConnectionSettings& s) { s = db->settings(); });
    c.execute("INSERT INTO ACADMEST (MST_CADS, MST_PROX) VALUES (:c, 1)", {{"c", db == &db1 ? "DB1" : "DB2"}});
  }
  test::writeAll(ini, iniText(db1.location(), "SYSDBA", db1.server().password));

  IniConnection first(ini);
  EXPECT_FALSE(first.conn.connected());
  EXPECT_EQ(first.hookCalls, 0);
  EXPECT_EQ(first.conn.query("SELECT MST_CADS FROM ACADMEST").rows.at(0).at(0).asString(), "DB1");
  EXPECT_TRUE(first.conn.connected());
  first.conn.query("SELECT 1 FROM RDB$DATABASE");
  // The second statement reuses the open attachment, so the hook has still run once.
  EXPECT_EQ(first.hookCalls, 1);

  // The next module sees the edited file; the open one keeps its database.
  test::writeAll(ini, iniText(db2.location(), "SYSDBA", db2.server().password));
  IniConnection second(ini);
  EXPECT_EQ(second.conn.query("SELECT MST_CADS FROM ACADMEST").rows.at(0).at(0).asString(), "DB2");
  EXPECT_EQ(first.conn.query("SELECT MST_CADS FROM ACADMEST").rows.at(0).at(0).asString(), "DB1");

  // Closing and reopening the same connection reads the file again.
  first.conn.close();
  EXPECT_FALSE(first.conn.connected());
  EXPECT_EQ(first.conn.query("SELECT MST_CADS FROM ACADMEST").rows.at(0).at(0).asString(), "DB2");
  // One call for the first statement and one for the statement after close; the queries in between
  // added none.
  EXPECT_EQ(first.hookCalls, 2);
}

TEST(Connection, FailedOpeningFailsWithClientMessageAndNextStatementTriesAgain) {
  TestDatabase db;
  test::TempDir dir;
  const auto ini = dir / "srvdunapedido.ini";
  // A password distinctive enough to be searched for in the failure text. The missing file case
  // logs in with the real one, so that only the path is wrong there.
  const std::string secret = "s3cr3t-Senha";
  // A database of "-" stands for an INI file without the [DUNA1] section. It fails with the same
  // message as an empty location, because the settings then carry no database.
  struct Case {
    std::string name, database, password, message;
  } cases[] = {
      {"empty location", "", secret, "I/O error during \"open\" operation for file \"\""},
      {"no section", "-", secret, "I/O error during \"open\" operation for file \"\""},
      {"server unreachable", "localhost/1:" + db.file().string(), secret,
       "Unable to complete network request to host \"localhost\""},
      {"missing file", db.server().location(db.file().parent_path() / "missing.fdb"), db.server().password,
       "I/O error during \"open\" operation for file"},
      {"wrong password", db.location(), secret, "Your user name and password are not defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeAll(ini, c.database == "-" ? std::string("[SERVER]\r\nPorta=8080\r\n")
                                          : iniText(c.database, "SYSDBA", c.password));
    IniConnection m(ini);
    // A failed opening is not remembered: each statement runs the hook again, so hookCalls keeps
    // step with attempt. The successful statement after the loop is then the third call.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      try {
        m.conn.query("SELECT 1 FROM RDB$DATABASE");
        ADD_FAILURE() << "opened";
      } catch (const DbError& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << "password in message";
      }
      EXPECT_FALSE(m.conn.connected());
      EXPECT_EQ(m.hookCalls, attempt);
    }
    // Once the settings are right, the same connection opens at its next statement.
    test::writeAll(ini, iniText(db.location(), "SYSDBA", db.server().password));
    EXPECT_EQ(m.conn.query("SELECT 7 FROM RDB$DATABASE").rows.at(0).at(0).asInt32(), 7);
    EXPECT_EQ(m.hookCalls, 3);
  }
}

TEST(Connection, EachStatementCommitsUnlessTheCallerStartedATransaction) {
  TestDatabase db;
  auto hook = [&](ConnectionSettings& s) { s = db.settings(); };
  // Two attachments to the same database: writer makes the changes, and reader can see only what
  // writer has committed.
  Connection writer(hook), reader(hook);
  const std::string insert = "INSERT INTO ACADMEST (MST_CADS, MST_PROX)\nVALUES (:NAME, :PROX)";
  // reader has no transaction of its own open, so each call runs in a new one and sees the commits
  // made up to that moment. A transaction left open on reader could keep showing an older state.
  auto visible = [&](const std::string& name) {
    return reader.query("SELECT COUNT(*) FROM ACADMEST WHERE MST_CADS = :n", {{"n", name}}).rows[0][0].asInt32() == 1;
  };

  Query first(writer, insert);
  // Names are matched without regard to case: "name" fills :NAME.
  first.setParams({{"name", "AUTO"}, {"prox", 1}});
  first.execute();
  EXPECT_EQ(first.rowsAffected(), 1);
  EXPECT_FALSE(writer.inTransaction());
  EXPECT_TRUE(visible("AUTO"));

  writer.startTransaction();
  writer.execute(insert, {{"name", "EXPL"}, {"prox", 2}});
  writer.execute(insert, {{"name", "EXPL2"}, {"prox", 3}});
  EXPECT_TRUE(writer.inTransaction());
  EXPECT_FALSE(visible("EXPL"));
  // Its own transaction sees its own rows.
  EXPECT_EQ(countRows(writer, "ACADMEST"), 3);
  writer.commit();
  EXPECT_FALSE(writer.inTransaction());
  EXPECT_TRUE(visible("EXPL"));
  EXPECT_TRUE(visible("EXPL2"));

  writer.startTransaction();
  writer.execute(insert, {{"name", "ROLLED"}, {"prox", 4}});
  writer.rollback();
  EXPECT_FALSE(visible("ROLLED"));

  writer.startTransaction();
  writer.execute(insert, {{"name", "ENDEVENT"}, {"prox", 5}});
  writer.commitIfOpen();
  EXPECT_TRUE(visible("ENDEVENT"));
  writer.commitIfOpen();  // nothing open: nothing happens
  EXPECT_FALSE(writer.inTransaction());

  writer.startTransaction();
  writer.execute(insert, {{"name", "ATCLOSE"}, {"prox", 6}});
  EXPECT_FALSE(visible("ATCLOSE"));
  // Closing commits the open transaction instead of dropping it, so the row hidden a moment ago
  // becomes visible.
  writer.close();
  EXPECT_TRUE(visible("ATCLOSE"));

  // A failing statement leaves no transaction behind and no trace of itself.
  EXPECT_THROW(writer.execute(insert, {{"name", "AUTO"}, {"prox", 7}}), DbError);
  // The refused insert repeats the name AUTO. It also reopened the connection closed above, and
  // the transaction begun for it has ended although the caller got an exception.
  EXPECT_FALSE(writer.inTransaction());
  // The five are AUTO, EXPL, EXPL2, ENDEVENT and ATCLOSE; ROLLED and the second AUTO left nothing.
  EXPECT_EQ(countRows(reader, "ACADMEST"), 5);
  EXPECT_EQ(reader.query("SELECT MST_PROX FROM ACADMEST WHERE MST_CADS='AUTO'").rows[0][0].asInt32(), 1);
  Query update(reader, "UPDATE ACADMEST SET MST_PROX = MST_PROX + 1 WHERE MST_CADS <> :N");
  update.setParam("N", "AUTO");
  update.execute();
  // Of the five rows only AUTO is excluded by the condition, which leaves four changed.
  EXPECT_EQ(update.rowsAffected(), 4);
}

TEST(Connection, DatabaseMessageIsTheFailureText) {
  TestDatabase db;
  Connection c([&](ConnectionSettings& s) { s = db.settings(); });
  try {
    c.query("SELECT MAX(CODIGO)\nFROM NAO_EXISTE");
    FAIL() << "no failure";
  } catch (const DbError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Dynamic SQL Error\n-SQL error code = -204\n-Table unknown\n-NAO_EXISTE\n-At line 2, column 6");
  }
  EXPECT_THROW(c.query("SELECT 1 FROM RDB$DATABASE WHERE 1 = :X"), DbError);  // no value given
  Query q(c, "SELECT 1 FROM RDB$DATABASE");
  EXPECT_THROW(q.setParam("X", 1), DbError);  // not in the text
}

TEST(Connection, PreparedQueryRunsAgainWithNewValuesAndAfterReopening) {
  TestDatabase db;
  Connection c([&](ConnectionSettings& s) { s = db.settings(); });
  Query insert(c, "INSERT INTO ACADGPRD (CODIGO, NOME) VALUES (:C, :N)");
  Query select(c, "SELECT NOME FROM ACADGPRD WHERE CODIGO = :C");
  // Pass 2 closes the connection between the two statements, so select is prepared anew in pass 2
  // and insert in pass 3. The row of pass 2 is still found because its insert had already
  // committed.
  for (int i = 1; i <= 3; ++i) {
    insert.setParams({{"C", i}, {"N", "Grupo " + std::to_string(i)}});
    insert.execute();
    if (i == 2) c.close();  // statements prepared on the closed attachment are prepared anew
    select.setParam("C", i);
    select.open();
    ASSERT_EQ(select.rows().size(), 1u);
    EXPECT_EQ(select.rows()[0][0].asString(), "Grupo " + std::to_string(i));
  }
  select.setParam("C", 99);
  // Opening again replaces the rows of the previous run, so the row of pass 3 does not linger when
  // nothing matches.
  select.open();
  EXPECT_TRUE(select.rows().empty());
}

TEST(Connection, ThreadsWithTheirOwnConnections) {
  TestDatabase db;
  constexpr int kThreads = 8, kRows = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before these locals end.
    threads.emplace_back([&, t] {
      // An exception that left the thread function would end the whole test program, so it is
      // turned into a test failure here.
      try {
        Connection c([&](ConnectionSettings& s) { s = db.settings(); });
        for (int i = 1; i <= kRows; ++i) {
          // Codes of different threads cannot meet while kRows stays below 1000: thread 3 writes
          // 3001 to 3040.
          const int code = t * 1000 + i;
          c.execute("INSERT INTO OSPEDIDO (CODIGO, CLIENTE, OBSERVACAO)\nVALUES (:C, :CLI, :OBS)",
                    {{"C", code}, {"CLI", t}, {"OBS", "Pão " + std::to_string(code)}});
          const auto r = c.query("SELECT CLIENTE, OBSERVACAO FROM OSPEDIDO WHERE CODIGO = :C", {{"C", code}});
          if (r.rows.size() != 1 || r.rows[0][0].asInt32() != t || r.rows[0][1].asString() != "Pão " + std::to_string(code))
            ++failures;
        }
        if (c.query("SELECT COUNT(*) FROM OSPEDIDO WHERE CLIENTE = :T", {{"T", t}}).rows[0][0].asInt32() != kRows)
          ++failures;
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  Connection c([&](ConnectionSettings& s) { s = db.settings(); });
  // Counted through a new connection after the join, 8 threads with 40 rows each give 320.
  EXPECT_EQ(countRows(c, "OSPEDIDO"), kThreads * kRows);
}

TEST(Connection, SharedConnectionServesThreadsOneAtATime) {
  TestDatabase db;
  Connection conn([&](ConnectionSettings& s) { s = db.settings(); });
  SharedConnection shared(conn);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        try {
          // The lease lasts to the end of the try block, so insert, read and commit pass as one
          // unit before another thread gets the connection. With one lease per statement, the
          // statements of other threads could fall into this transaction.
          auto c = shared.lease();
          c->startTransaction();
          // Thread number and pass number together make each row distinct, so the read below finds
          // just the row written here.
          c->execute("INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD) VALUES (:M, :S, :P)", {{"M", t}, {"S", i}, {"P", i}});
          if (c->query("SELECT COD_PROD FROM MESA_ITEM WHERE COD_MESA=:M AND SEQ_ITEM=:S", {{"M", t}, {"S", i}}).rows.at(0).at(0).asInt32() != i)
            ++failures;
          c->commit();
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The temporary lease lives until the whole expression has been evaluated, so the connection is
  // held during the count. Six threads with 20 rows each give 120.
  EXPECT_EQ(countRows(*shared.lease(), "MESA_ITEM"), 120);
}

}  // namespace
}  // namespace duna::db
