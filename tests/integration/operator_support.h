#pragma once
// What the probe and access tests share: the INI of a test database, a connection of
// the test's own beside the program's, and counting lines of its stderr.
#include <string>

#include "db/connection.h"
#include "support/firebird_test_db.h"

namespace duna::test {

inline std::string databaseIni(const TestDatabase& db, const std::string& extra = {}) {
  const auto& s = db.server();
  return "[DUNA1]\r\nDatabase=" + db.location() + "\r\nUsuario=" + s.user + "\r\nSenha=" + s.password + "\r\n" + extra;
}

// Not pooled: the program's pool and kept attachments are left alone.
inline db::Connection directConnection(const TestDatabase& db) {
  return db::Connection([&db](db::ConnectionSettings& s) {
    s = db.settings();
    s.poolSize = 0;
  });
}

inline size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace duna::test
