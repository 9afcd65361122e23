#pragma once
#include <filesystem>

#include "db/connection.h"

namespace duna::db {

// The database settings of a configuration file as it is at the call (read again only
// when it changed, see IniFile):
// [DUNA1] Database (empty), Porta (3050), Usuario ("SYSDBA"), Senha (empty), Pool (8),
// ConnectTimeout (seconds, 15), StatementTimeoutSec (seconds, 0: none).
ConnectionSettings readDatabaseSettings(const std::filesystem::path& iniFile);

}  // namespace duna::db
