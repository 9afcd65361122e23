// The service module's connection as the server wires it: settings from the INI file
// beside the executable, code allocation logging to SRVERRO beside it.
#include <gtest/gtest.h>

#include "base/app_paths.h"
#include "host/dtm_srv_rdw.h"
#include "base/error_log.h"
#include "support/firebird_test_db.h"
#include "support/temp_dir.h"

namespace duna {
namespace {

void writeIni(const test::TestDatabase& db) {
  test::writeAll(iniPath(), "[SERVER]\r\nPorta=8080\r\n[DUNA1]\r\nDatabase=" + db.location() +
                                "\r\nPorta=1\r\nUsuario=" + db.server().user + "\r\nSenha=" + db.server().password +
                                "\r\n");
}

TEST(ModuleConnection, ReadsTheIniBesideTheExecutableAndLogsBesideIt) {
  test::TestDatabase db1;
  test::TestDatabase db2(false);  // no tables
  std::filesystem::remove_all(executableDir() / "SRVERRO");
  writeIni(db1);

  {
    TdtmSrvRDW module;
    EXPECT_FALSE(module.ConnRDW.connected());
    EXPECT_EQ(module.GetProximoCodigo("ospedido"), 1);
    EXPECT_TRUE(module.ConnRDW.connected());
    module.ConnRDW.execute("INSERT INTO OSPEDIDO (CODIGO) VALUES (:C)", {{"C", 41}});
    EXPECT_EQ(module.GetProximoCodigo("OSPEDIDO"), 42);
  }
  EXPECT_FALSE(std::filesystem::exists(executableDir() / "SRVERRO"));

  // The application-wide connection opens at its first use with the settings of then.
  EXPECT_EQ((*TdtmSrvRDW::appConnection()).query("SELECT MAX(CODIGO) FROM OSPEDIDO").rows.at(0).at(0).asInt32(), 41);

  // The next module follows the edited file; the missing table is logged and gives 0.
  writeIni(db2);
  TdtmSrvRDW next;
  EXPECT_EQ(next.GetProximoCodigo("OSPEDIDO"), 0);
  const std::string log = test::readAll(defaultErrorLog().fileFor(std::chrono::system_clock::now()));
  EXPECT_NE(log.find("\r\nFalha \"GetProximoCodigo\"\r\nDynamic SQL Error"), std::string::npos) << log;
  EXPECT_NE(log.find("-OSPEDIDO"), std::string::npos) << log;
  EXPECT_EQ((*TdtmSrvRDW::appConnection()).query("SELECT COUNT(*) FROM OSPEDIDO").rows.at(0).at(0).asInt32(), 1);

  std::filesystem::remove(iniPath());
  std::filesystem::remove_all(executableDir() / "SRVERRO");
}

}  // namespace
}  // namespace duna
