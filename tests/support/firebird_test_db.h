#pragma once
// Fresh Firebird databases for tests, on the server that scripts/services/firebird
// starts (its DUNA_FB_* variables). Each TestDatabase is a new file with the tables of
// tests/fixtures/schema.sql, dropped again when the object goes.
#include <firebird/Interface.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/attachment_pool.h"
#include "db/connection.h"

namespace duna::test {

struct FirebirdServer {
  std::string host, port, user, password, dataDir;

  // Throws when the variables are missing: run the tests through scripts/test.
  static FirebirdServer fromEnvironment() {
    auto get = [](const char* name) {
      const char* v = std::getenv(name);
      if (!v || !*v)
        throw std::runtime_error(std::string(name) + " is not set: start the tests with scripts/test");
      return std::string(v);
    };
    return {get("DUNA_FB_HOST"), get("DUNA_FB_PORT"), get("DUNA_FB_USER"), get("DUNA_FB_PASSWORD"),
            get("DUNA_FB_DATA")};
  }

  // "host/port:path": the location form that reaches this server.
  std::string location(const std::filesystem::path& file) const { return host + "/" + port + ":" + file.string(); }
};

// The statements of a script whose statements end with ";" at the end of a line.
inline std::vector<std::string> splitSqlScript(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line, current;
  while (std::getline(in, line)) {
    if (line.rfind("--", 0) == 0) continue;
    current += line + "\n";
    const auto end = line.find_last_not_of(" \t\r");
    if (end != std::string::npos && line[end] == ';') {
      current.erase(current.find_last_of(';'));
      out.push_back(current);
      current.clear();
    }
  }
  if (current.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(current);
  return out;
}

inline std::string readTextFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TestDatabase {
 public:
  // withSchema false: an empty WIN1252 database.
  explicit TestDatabase(bool withSchema = true) : TestDatabase(FirebirdServer::fromEnvironment(), withSchema) {}
  // On another server than the environment's.
  TestDatabase(FirebirdServer server, bool withSchema) : server_(std::move(server)) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    file_ = std::filesystem::path(server_.dataDir) /
            ("t" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(rd() % 100000) +
             ".fdb");
    create();
    if (withSchema) {
      db::Connection conn([this](db::ConnectionSettings& s) { s = settings(); });
      for (const auto& stmt : splitSqlScript(readTextFile(std::filesystem::path(DUNA_SOURCE_DIR) / "tests/fixtures/schema.sql")))
        conn.execute(stmt);
    }
  }
  ~TestDatabase() { drop(); }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const FirebirdServer& server() const { return server_; }
  const std::filesystem::path& file() const { return file_; }
  std::string location() const { return server_.location(file_); }
  db::ConnectionSettings settings() const {
    db::ConnectionSettings s;
    s.database = location();
    s.userName = server_.user;
    s.password = server_.password;
    return s;
  }

 private:
  void create() {
    using namespace Firebird;
    IMaster* master = fb_get_master_interface();
    ThrowStatusWrapper st(master->getStatus());
    const std::string sql = "CREATE DATABASE '" + location() + "' USER '" + server_.user + "' PASSWORD '" +
                            server_.password + "' DEFAULT CHARACTER SET WIN1252";
    try {
      IAttachment* att = master->getUtilInterface()->executeCreateDatabase(
          &st, static_cast<unsigned>(sql.size()), sql.c_str(), SQL_DIALECT_V6, nullptr);
      att->detach(&st);
    } catch (const FbException& e) {
      char buf[1024] = {};
      master->getUtilInterface()->formatStatus(buf, sizeof buf, e.getStatus());
      st.dispose();
      throw std::runtime_error(std::string("cannot create test database: ") + buf);
    }
    st.dispose();
  }

  void drop() noexcept {
    using namespace Firebird;
    db::AttachmentPool::instance().closeAll();  // kept attachments would hold the file open
    IMaster* master = fb_get_master_interface();
    ThrowStatusWrapper st(master->getStatus());
    IXpbBuilder* dpb = nullptr;
    IProvider* prov = master->getDispatcher();
    try {
      dpb = master->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
      dpb->insertString(&st, isc_dpb_user_name, server_.user.c_str());
      dpb->insertString(&st, isc_dpb_password, server_.password.c_str());
      IAttachment* att =
          prov->attachDatabase(&st, location().c_str(), dpb->getBufferLength(&st), dpb->getBuffer(&st));
      att->dropDatabase(&st);
    } catch (...) {
      // Left in the server's data folder, which goes with the server.
    }
    if (dpb) dpb->dispose();
    prov->release();
    st.dispose();
  }

  FirebirdServer server_;
  std::filesystem::path file_;
};

}  // namespace duna::test
