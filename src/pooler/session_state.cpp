/*
 * Decides whether running a statement could leave state behind on its database connection,
 * answering true when in doubt. The statement's text is searched first, and only if that finds
 * nothing is the database's own code counted. That count is kept per database in a mutex-guarded
 * map for kLife, until forgetSessionCode empties it.
 */
#include "pooler/session_state.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "db/sql_text.h"

namespace duna::pooler {
namespace {

constexpr auto kLife = std::chrono::seconds(30);

// Code of the database that sets context variables, runs dynamic SQL or cannot be read,
// and preserve-rows temporary tables.
constexpr std::string_view kDatabaseCodeSql =
    "SELECT\n"
    " (SELECT COUNT(*) FROM RDB$PROCEDURES WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND (RDB$PROCEDURE_SOURCE IS NULL\n"
    "   OR RDB$PROCEDURE_SOURCE CONTAINING 'RDB$SET_CONTEXT' OR RDB$PROCEDURE_SOURCE CONTAINING 'EXECUTE STATEMENT'))\n"
    " + (SELECT COUNT(*) FROM RDB$FUNCTIONS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND RDB$MODULE_NAME IS NULL\n"
    "   AND (RDB$FUNCTION_SOURCE IS NULL OR RDB$FUNCTION_SOURCE CONTAINING 'RDB$SET_CONTEXT'\n"
    "   OR RDB$FUNCTION_SOURCE CONTAINING 'EXECUTE STATEMENT'))\n"
    " + (SELECT COUNT(*) FROM RDB$TRIGGERS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND (RDB$TRIGGER_SOURCE IS NULL\n"
    "   OR RDB$TRIGGER_SOURCE CONTAINING 'RDB$SET_CONTEXT' OR RDB$TRIGGER_SOURCE CONTAINING 'EXECUTE STATEMENT'))\n"
    " + (SELECT COUNT(*) FROM RDB$PACKAGES WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0\n"
    "   AND (RDB$PACKAGE_BODY_SOURCE CONTAINING 'RDB$SET_CONTEXT'\n"
    "   OR RDB$PACKAGE_BODY_SOURCE CONTAINING 'EXECUTE STATEMENT'))\n"
    " + (SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_TYPE = 4)\n"
    "FROM RDB$DATABASE";

struct Kept {
  // Starts as true, so an entry without an answer counts as risky.
  bool risky = true;
  std::chrono::steady_clock::time_point read;
};
std::mutex keptMutex;
std::map<std::string, Kept> kept;

// The connection is opened first because the map key is the database it was opened with. The lock
// is not held during the count, so threads may repeat it for one database, and the last result
// stays.
bool databaseMayLeaveState(db::Connection& conn) {
  try {
    conn.open();
  } catch (const std::exception&) {
    return true;  // the command's own statements meet and report the failure
  }
  const std::string key = conn.openedWith().database;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(keptMutex);
    auto it = kept.find(key);
    if (it != kept.end() && now - it->second.read < kLife) return it->second.risky;
  }
  bool risky = true;
  try {
    // The query adds up all its counts: a single trigger that mentions RDB$SET_CONTEXT gives 1 and
    // so true, while 0 means nothing was found.
    risky = conn.query(kDatabaseCodeSql).rows.at(0).at(0).asInt64() != 0;
  } catch (const std::exception&) {
    // This cautious answer is kept like any other, so a failing count is not retried until the
    // entry expires or is dropped.
    risky = true;
  }
  std::lock_guard lock(keptMutex);
  if (kept.size() > 100) kept.clear();
  kept[key] = {risky, now};
  return risky;
}

}  // namespace

// A match anywhere in the text counts, even inside a literal, and saves asking the database.
bool mayLeaveSessionState(db::Connection& conn, std::string_view sql) {
  const std::string text = db::upperAscii(sql);
  if (text.find("RDB$SET_CONTEXT") != std::string::npos || text.find("EXECUTE STATEMENT") != std::string::npos)
    return true;
  return databaseMayLeaveState(conn);
}

void forgetSessionCode() {
  std::lock_guard lock(keptMutex);
  kept.clear();
}

}  // namespace duna::pooler
