/*
 * Checks two conversions that need no database: named parameters into "?" markers, and day counts
 * to and from DateTime. The parser returns the rewritten text with the upper-cased names needed to
 * bind values. Quoted text and comments pass through unchanged.
 */
#include <gtest/gtest.h>

#include "db/sql_text.h"
#include "db/value.h"

namespace duna::db {
namespace {

// markers has one entry for each "?" in order, names each name once: :x, :X, :$v give X, X, $V and
// X, $V.
struct ParseCase {
  const char* sql;
  const char* text;
  std::vector<std::string> markers;
  std::vector<std::string> names;
};

TEST(SqlText, NamedParametersBecomeMarkers) {
  const ParseCase cases[] = {
      {"SELECT *\nFROM T\nWHERE A=:a AND B = :Bee_1", "SELECT *\nFROM T\nWHERE A=? AND B = ?", {"A", "BEE_1"}, {"A", "BEE_1"}},
      {"UPDATE T SET X=:x WHERE Y=:X OR Z=:$v", "UPDATE T SET X=? WHERE Y=? OR Z=?", {"X", "X", "$V"}, {"X", "$V"}},
      {"SELECT ':no', 'it''s :no' FROM T WHERE A=:yes", "SELECT ':no', 'it''s :no' FROM T WHERE A=?", {"YES"}, {"YES"}},
      {"SELECT \"Col:no\" FROM T -- :no\nWHERE A=:yes /* :no\n */", "SELECT \"Col:no\" FROM T -- :no\nWHERE A=? /* :no\n */", {"YES"}, {"YES"}},
      {"SELECT q'{a :no '}' FROM T WHERE A=:yes", "SELECT q'{a :no '}' FROM T WHERE A=?", {"YES"}, {"YES"}},
      {"SELECT a : b, CAST(x AS TIME) FROM T", "SELECT a : b, CAST(x AS TIME) FROM T", {}, {}},
      {"SELECT 'unterminated :no", "SELECT 'unterminated :no", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const ParsedSql p = parseNamedParams(c.sql);
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.markers, c.markers);
    EXPECT_EQ(p.names, c.names);
  }
}

TEST(DateTimeDays, WireDaysRoundTrip) {
  // Below zero the fraction still counts forward from midnight: -1.25 is day -1 at 06:00, not
  // 18:00 the day before.
  struct Case {
    double days;
    DateTime t;
  } cases[] = {
      {0.0, {1899, 12, 30, 0, 0, 0, 0}},
      {2.5, {1900, 1, 1, 12, 0, 0, 0}},
      {-1.25, {1899, 12, 29, 6, 0, 0, 0}},
      {46006.0 + (13 * 3600 + 45 * 60 + 30) / 86400.0, {2025, 12, 15, 13, 45, 30, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(DateTime::fromDays(c.days), c.t);
    EXPECT_NEAR(c.t.toDays(), c.days, 1e-9);
  }
}

}  // namespace
}  // namespace duna::db
