/*
 * Keeps a table with one row per noted change and tells from it which screens moved. A reader
 * takes a starting ID from settledChange, then compares the per-screen counts above it between
 * rounds. Rows leave by age through dropOldChanges. Apart from that, screenNameProblem has the
 * database itself try a name.
 */
#include "screens/screen_changes.h"

namespace duna::screens {

const std::string_view kChangeCountsSql =
    "SELECT TELA, COUNT(*) FROM DUNA_TELA_MUDANCA WHERE ID > :AFTER GROUP BY TELA";

void noteScreenChanged(db::Connection& conn, std::string_view screen) {
  conn.execute("INSERT INTO DUNA_TELA_MUDANCA (ID, TELA, QUANDO) VALUES (NEXT VALUE FOR DUNA_TELA_MUDANCA_ID, :TELA, "
               "CURRENT_TIMESTAMP)",
               {{"TELA", std::string(screen)}});
}

// A screen without rows above `after` is absent from the result, not present with 0.
ChangeCounts changeCounts(db::Query& counts, int64_t after) {
  counts.setParam("AFTER", after);
  counts.open();
  ChangeCounts out;
  for (const db::Row& r : counts.rows()) out.emplace(r.at(0).asString(), r.at(1).asInt64());
  return out;
}

// IDs are drawn before commit, so a lower one can become visible after a higher one; starting at
// an aged row still counts such latecomers. With no aged row, 0 counts the whole table.
int64_t settledChange(db::Connection& conn) {
  const db::ResultSet rs = conn.query(
      "SELECT FIRST 1 ID FROM DUNA_TELA_MUDANCA WHERE QUANDO < DATEADD(-" + std::to_string(kSettledMinutes) +
      " MINUTE TO CURRENT_TIMESTAMP) ORDER BY QUANDO DESC");
  return rs.rows.empty() ? 0 : rs.rows.at(0).at(0).asInt64();
}

void dropOldChanges(db::Connection& conn) {
  conn.startTransaction(db::Connection::LockWait::NoWait);
  try {
    conn.execute("DELETE FROM DUNA_TELA_MUDANCA WHERE QUANDO < DATEADD(-" + std::to_string(kKeptChangesMinutes) +
                 " MINUTE TO CURRENT_TIMESTAMP)");
    conn.commit();
  } catch (...) {
    // A failing rollback is swallowed so the caller gets the original error.
    try {
      conn.rollback();
    } catch (...) {
    }
    throw;
  }
}

std::optional<std::string> screenNameProblem(db::Connection& conn, std::string_view name) {
  size_t chars = 0;
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes: "ã" (C3 A3) adds 1.
  for (unsigned char c : name) chars += (c & 0xC0) != 0x80;
  if (chars > kNameChars)
    return "the name has " + std::to_string(chars) + " characters; the database holds " + std::to_string(kNameChars);
  try {
    // The column's type: the database's own character set (none set: NONE, which takes any byte).
    const db::ResultSet cs = conn.query("SELECT TRIM(RDB$CHARACTER_SET_NAME) FROM RDB$DATABASE");
    std::string charset = cs.rows.empty() || cs.rows[0][0].isNull() ? std::string() : cs.rows[0][0].asString();
    // The name is spliced into the SQL below, so anything but a plain identifier skips the check.
    if (charset.empty() || charset.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos)
      return std::nullopt;
    // The outer cast makes the server convert the name, raising an error for characters the set
    // lacks.
    conn.query("SELECT CAST(CAST(:NOME AS VARCHAR(480) CHARACTER SET UTF8) AS VARCHAR(" + std::to_string(kNameChars) +
                   ") CHARACTER SET " + charset + ") FROM RDB$DATABASE",
               {{"NOME", std::string(name)}});
  } catch (const db::DbError& e) {
    std::string message = e.what();
    for (char& c : message)
      if (c == '\r' || c == '\n') c = ' ';
    return "the database cannot hold the name: " + message;
  }
  return std::nullopt;
}

bool changeConcerns(const ScreenView& view, std::string_view watched, std::string_view changed) {
  return view.expo || watched == changed;
}

}  // namespace duna::screens
