#include "db/ini_settings.h"

#include "base/ini_file.h"

namespace duna::db {

ConnectionSettings readDatabaseSettings(const std::filesystem::path& iniFile) {
  // One look at the file for all of them (none at all when it has not changed).
  const IniSnapshot ini = IniFile(iniFile).snapshot();
  ConnectionSettings s;
  s.database = ini.readString("DUNA1", "Database", "");
  s.port = ini.readInteger("DUNA1", "Porta", 3050);
  s.userName = ini.readString("DUNA1", "Usuario", "SYSDBA");
  s.password = ini.readString("DUNA1", "Senha", "");
  s.connectTimeoutSeconds = ini.readInteger("DUNA1", "ConnectTimeout", s.connectTimeoutSeconds);
  s.statementTimeoutSeconds = ini.readInteger("DUNA1", "StatementTimeoutSec", 0);
  if (s.statementTimeoutSeconds < 0) s.statementTimeoutSeconds = 0;
  s.poolSize = ini.readInteger("DUNA1", "Pool", 8);
  if (s.poolSize < 0) s.poolSize = 0;
  return s;
}

}  // namespace duna::db
