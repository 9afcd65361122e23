// Typed parameters and result columns through a WIN1252 database.
#include <gtest/gtest.h>
#include <ibase.h>

#include "db/connection.h"
#include "support/firebird_test_db.h"

namespace duna::db {
namespace {

// Gives each test a table T with one column for each type under test. Only ID is required, so a
// test can insert ID and a single other column and leave the rest null.
class Params : public ::testing::Test {
 protected:
  void SetUp() override {
    conn.execute(
        "CREATE TABLE T (\n"
        "  ID INTEGER NOT NULL PRIMARY KEY,\n"
        "  I INTEGER, B BIGINT, D DOUBLE PRECISION, N NUMERIC(15,2),\n"
        "  S VARCHAR(40), C CHAR(5), TS TIMESTAMP, DT DATE,\n"
        "  BL BLOB SUB_TYPE 0, TB BLOB SUB_TYPE 1, OC VARCHAR(8) CHARACTER SET OCTETS, BO BOOLEAN)");
  }
  // Created without tables, so T is the test's own. It must precede conn, whose hook reads it when
  // the CREATE TABLE in SetUp opens the connection.
  test::TestDatabase db{false};
  Connection conn{[this](ConnectionSettings& s) { s = db.settings(); }};
};

TEST_F(Params, EveryTypeRoundTrips) {
  // Longer than a Firebird VARCHAR can be, so it only fits a blob.
  const std::string longText(40000, 'x');
  struct Case {
    const char* column;
    Value in;
    Value out;  // as read back
  } cases[] = {
      {"I", int32_t{-2147483647}, int32_t{-2147483647}},
      {"I", int64_t{42}, int32_t{42}},
      {"B", int64_t{9007199254740993}, int64_t{9007199254740993}},
      {"D", 0.1 + 0.2, 0.1 + 0.2},
      {"N", 1234.567, 1234.57},
      {"N", int32_t{12}, 12.0},
      {"S", "Observação", "Observação"},
      {"S", "Pão de queijo", "Pão de queijo"},
      {"S", "", ""},
      {"C", "ab", "ab   "},
      {"C", "Pão", "Pão  "},
      {"TS", DateTime{2025, 12, 15, 13, 45, 30, 1234}, DateTime{2025, 12, 15, 13, 45, 30, 1234}},
      {"DT", DateTime{1999, 2, 28, 10, 0, 0, 0}, DateTime{1999, 2, 28, 0, 0, 0, 0}},
      {"BL", Bytes{std::string("\0\x01\xff:x", 5)}, Bytes{std::string("\0\x01\xff:x", 5)}},
      {"BL", Bytes{longText}, Bytes{longText}},
      {"TB", "Observação longa: Pão de queijo", "Observação longa: Pão de queijo"},
      {"OC", Bytes{std::string("\xc3\x00\x7f", 3)}, Bytes{std::string("\xc3\x00\x7f", 3)}},
      {"BO", true, true},
      {"S", nullptr, nullptr},
      {"TS", nullptr, nullptr},
      {"BL", nullptr, nullptr},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " case " + std::to_string(id + 1));
    ++id;
    const std::string col = c.column;
    conn.execute("INSERT INTO T (ID, " + col + ")\nVALUES (:ID, :V)", {{"ID", id}, {"v", c.in}});
    const auto r = conn.query("SELECT " + col + " FROM T\nWHERE ID = :id", {{"id", id}});
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0], c.out) << r.rows[0][0].asString();
    // The same value finds the row again through a comparison done by the database.
    if (!c.in.isNull() && col != "BL" && col != "TB" && col != "DT" && col != "N" && col != "C") {
      // Nulls are left out because "=" never matches NULL, and so are the blobs. DT, N and C are
      // left out because the stored value can differ from the one passed in.
      EXPECT_EQ(conn.query("SELECT COUNT(*) FROM T WHERE ID = :ID AND " + col + " = :V", {{"ID", id}, {"V", c.in}})
                    .rows[0][0].asInt32(), 1);
    }
  }
  // Accented text is stored as WIN1252, one byte a character.
  const auto r = conn.query("SELECT OCTET_LENGTH(S), CHAR_LENGTH(S) FROM T WHERE S = :S", {{"S", "Observação"}});
  // In UTF-8 the word takes 12 bytes for its 10 characters, so equal counts show the conversion on
  // the way in.
  EXPECT_EQ(r.rows.at(0).at(0).asInt32(), 10);
  EXPECT_EQ(r.rows.at(0).at(1).asInt32(), 10);
}

TEST_F(Params, ANameUsedTwiceBindsOneValue) {
  // All spellings of x are one parameter, whose single value fills an INTEGER, another INTEGER and
  // a BIGINT.
  conn.execute("INSERT INTO T (ID, I, B, S)\nVALUES (:x, :X, :x, :Texto)", {{"X", 5}, {"texto", "five"}});
  const auto r = conn.query("SELECT ID, I, B, S FROM T WHERE ID = :k AND B = :K", {{"k", int64_t{5}}});
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0], (Row{int32_t{5}, int32_t{5}, int64_t{5}, "five"}));
}

TEST_F(Params, TooLongTextAndWrongTypesFailWithTheDatabaseMessage) {
  try {
    // One character more than S can hold.
    conn.execute("INSERT INTO T (ID, S) VALUES (1, :S)", {{"S", std::string(41, 'a')}});
    FAIL() << "no failure";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("string right truncation"), std::string::npos) << e.what();
  }
  try {
    conn.execute("INSERT INTO T (ID, I) VALUES (2, :I)", {{"I", "abc"}});
    FAIL() << "no failure";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("conversion error"), std::string::npos) << e.what();
  }
  conn.execute("INSERT INTO T (ID, I) VALUES (3, :I)", {{"I", "17"}});  // text the database converts
  EXPECT_EQ(conn.query("SELECT I FROM T WHERE ID = 3").rows.at(0).at(0), Value(int32_t{17}));
}

TEST_F(Params, ColumnMetadata) {
  conn.execute("INSERT INTO T (ID, N, S, C) VALUES (1, 2.5, 'x', 'y')");
  Query q(conn, "SELECT ID, N, S, C, TS, TB, BO, I + 1 AS SOMA\nFROM T");
  q.open();
  ASSERT_EQ(q.columns().size(), 8u);
  // Lengths are in bytes, at up to four for a character: 40 characters give 160 and 5 give 20.
  // NUMERIC(15,2) travels as a scaled integer, so scale -2 means that 2.5 is held as 250.
  struct Expect {
    const char* name;
    const char* field;
    unsigned type;
    int subType;
    unsigned length;
    int scale;
    bool nullable;
    unsigned charSet;
  } expected[] = {
      {"ID", "ID", SQL_LONG, 0, 4, 0, false, 0},
      {"N", "N", SQL_INT64, 1, 8, -2, true, 0},
      {"S", "S", SQL_VARYING, 0, 160, 0, true, 4},
      {"C", "C", SQL_TEXT, 0, 20, 0, true, 4},
      {"TS", "TS", SQL_TIMESTAMP, 0, 8, 0, true, 0},
      {"TB", "TB", SQL_BLOB, 1, 8, 0, true, 4},
      {"BO", "BO", SQL_BOOLEAN, 0, 1, 0, true, 0},
      {"SOMA", "ADD", SQL_INT64, 0, 8, 0, true, 0},  // INTEGER + INTEGER is BIGINT
  };
  for (size_t i = 0; i < q.columns().size(); ++i) {
    const Column& c = q.columns()[i];
    const Expect& e = expected[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(c.name, e.name);
    // A computed column belongs to no table, and its alias appears in name but not in field.
    EXPECT_EQ(c.relation, std::string(e.name) == "SOMA" ? "" : "T");
    EXPECT_EQ(c.field, e.field);
    EXPECT_EQ(c.type, e.type);
    EXPECT_EQ(c.subType, e.subType);
    EXPECT_EQ(c.length, e.length);
    EXPECT_EQ(c.scale, e.scale);
    EXPECT_EQ(c.nullable, e.nullable);
    EXPECT_EQ(c.charSet, e.charSet);
  }
  ASSERT_EQ(q.rows().size(), 1u);
  EXPECT_EQ(q.rows()[0][1], Value(2.5));
  EXPECT_EQ(q.rows()[0][3], Value("y    "));  // CHAR(5) keeps its padding
  EXPECT_TRUE(q.rows()[0][7].isNull());
  // The lookup ignores case and counts from zero.
  EXPECT_EQ(q.result().columnIndex("soma"), 7);
}

}  // namespace
}  // namespace duna::db
