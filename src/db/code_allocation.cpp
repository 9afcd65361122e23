#include "db/code_allocation.h"

#include <string>

#include "db/sql_text.h"
#include "base/error_log.h"

namespace duna::db {

int32_t GetProximoCodigo(Connection& conn, std::string_view table, const LogWriter& log) {
  std::string message;
  try {
    // The table name goes into the statement text, so only a plain identifier may pass.
    if (!isPlainIdentifier(table)) throw DbError("Invalid table name '" + std::string(table) + "'");
    Query q(conn, "SELECT MAX(CODIGO)\nFROM " + upperAscii(table));
    q.open();
    if (q.rows().empty() || q.rows().front().empty()) return 1;
    return static_cast<int32_t>(q.rows().front().front().asInt64() + 1);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "Unknown failure";
  }
  log(falha(kGetProximoCodigo, message));
  return 0;
}

}  // namespace duna::db
