#pragma once
#include <cstdint>
#include <functional>
#include <string_view>

#include "db/connection.h"

namespace duna::db {

using LogWriter = std::function<void(std::string_view message)>;

// The operation's name in its log entries.
inline constexpr std::string_view kGetProximoCodigo = "GetProximoCodigo";

// The next code for a table: the highest CODIGO it holds plus 1 (1 for an empty
// table), read on the given connection. It never raises: any failure (the connection
// cannot open, the table does not exist, a name that is not a plain identifier) is
// written to the log as Falha "GetProximoCodigo" CR LF <message>, and 0 is returned.
// A failure of the log itself does leave, as the log's callers expect.
int32_t GetProximoCodigo(Connection& conn, std::string_view table, const LogWriter& log);

}  // namespace duna::db
