#pragma once
#include <filesystem>

#include "db/connection.h"

namespace duna::db {

// The database settings of a configuration file as it is at the call (read again only
// when it changed, see IniFile):
// [DUNA1] Database (empty), Porta (3050), Usuario ("SYSDBA"), Senha (empty), Pool (8),
// ConnectTimeout (seconds, 15), StatementTimeoutSec (seconds, 0: none).
ConnectionSettings readDatabaseSettings(const std::filesystem::path& iniFile);

// The attach and every statement bounded by `seconds` at most, whatever the settings
// say: for a thread of the program's own that the end of the program waits for.
inline void boundWaits(ConnectionSettings& s, int32_t seconds) {
  if (s.connectTimeoutSeconds <= 0 || s.connectTimeoutSeconds > seconds) s.connectTimeoutSeconds = seconds;
  if (s.statementTimeoutSeconds <= 0 || s.statementTimeoutSeconds > seconds) s.statementTimeoutSeconds = seconds;
}

}  // namespace duna::db
