// Who may reach what, on the real program: pooler commands from web pages (Origin) and
// [SERVER] Origens, refused credentials on stderr and in the metrics, and a password
// set without a user name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.h"
#include "db/connection.h"
#include "pooler/pooler_client.h"
#include "integration/operator_support.h"
#include "support/firebird_test_db.h"
#include "support/http_client.h"
#include "support/run_command.h"
#include "support/server_process.h"

using namespace duna;
using namespace duna::test;

namespace {

std::string serverSection(int port, const std::string& lines) {
  return "[SERVER]\r\nPorta=" + std::to_string(port) + "\r\n" + lines + "\r\n";
}

std::string basic(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + base64Encode(user + ":" + password);
}

int64_t groupCount(const TestDatabase& db) {
  return directConnection(db).query("SELECT COUNT(*) FROM ACADGPRD").rows.at(0).at(0).asInt64();
}

}  // namespace

// A page in a browser sends Origin: its pooler commands run only when [SERVER] Origens
// lists that origin (or "*"); a native client sends none and is served; the two events
// serve every page, while their preflights, like the pooler's, pass only for a listed
// origin.
TEST(Access, PoolerCommandsFromWebPages) {
  TestDatabase db;
  struct Case {
    const char* name;
    const char* origens;  // nullptr: no Origens key
    const char* origin;   // nullptr: no Origin header
    int status;
  };
  const Case cases[] = {
      {"native app", nullptr, nullptr, 200},
      {"any page, by default", nullptr, "http://pagina.exemplo", 403},
      {"a page named null", nullptr, "null", 403},
      {"listed", "https://app.loja.exemplo, http://localhost:8081/", "https://app.loja.exemplo", 200},
      {"listed, other letter case", "https://app.loja.exemplo http://localhost:8081/", "HTTP://LOCALHOST:8081", 200},
      {"not listed", "https://app.loja.exemplo", "https://app.loja.exemplo.outro", 403},
      {"every page", "*", "http://pagina.exemplo", 200},
  };
  int code = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = freePort();
    ServerProcess srv(databaseIni(db, serverSection(port, c.origens ? std::string("Origens=") + c.origens : "")), port);
    srv.start();
    std::vector<std::string> headers;
    if (c.origin) headers.push_back(std::string("Origin: ") + c.origin);
    const int64_t before = groupCount(db);
    const auto r = poolerCall(srv.port(), "ExecuteCommandJSON",
                              statement("INSERT INTO ACADGPRD (CODIGO, NOME) VALUES (" + std::to_string(++code) + ", 'x')",
                                        true),
                              headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(groupCount(db), before + (c.status == 200 ? 1 : 0));
    if (c.status == 403) {
      EXPECT_EQ(r.body, "Pooler commands are not served to web pages: [SERVER] Origens does not list this page's origin");
    }
    // A plain form post, as any page can send without a preflight.
    const auto form = request(srv.port(), "POST", "/TdtmSrvRDW.dbRDW/GetPoolerList",
                              [&] {
                                auto h = headers;
                                h.push_back("Content-Type: application/x-www-form-urlencoded");
                                return h;
                              }(),
                              "x=1");
    EXPECT_EQ(form.status, c.status) << form.body;
    // A preflight of a pooler command as browsers send it.
    if (c.origin) {
      const auto pre = request(srv.port(), "OPTIONS", "/TdtmSrvRDW.dbRDW/ExecuteCommandJSON",
                               {std::string("Origin: ") + c.origin, "Access-Control-Request-Method: POST"});
      EXPECT_EQ(pre.status, c.status == 200 ? 200 : 403);
    }
    // The events serve the page whatever Origens says.
    const auto event = request(srv.port(), "GET", "/gourmet/imprimiitens?codmesa=0", headers);
    EXPECT_EQ(event.status, 200) << event.body;
    EXPECT_EQ(event.header("Access-Control-Allow-Origin"), "*");
    if (c.origin) {
      const auto pre = request(srv.port(), "OPTIONS", "/forcavendas/postpedido",
                               {std::string("Origin: ") + c.origin, "Access-Control-Request-Method: POST"});
      EXPECT_EQ(pre.status, c.status == 200 ? 200 : 403);
    }
    EXPECT_EQ(srv.stop(), 0);
  }
}

// Every refusal of credentials counts in the replies metric; stderr gets one line per
// client address a minute, never the credentials.
TEST(Access, RefusedCredentialsAreCountedAndLoggedOncePerAddress) {
  const int port = freePort();
  ServerProcess srv(serverSection(port, "Usuario=caixa\r\nSenha=segredo"), port);
  srv.captureStderr();
  srv.start();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(request(port, "GET", "/TdtmSrvRDW.dbRDW/GetPoolerList?x=" + std::to_string(i), {basic("caixa", "chute")}).status,
              401);
  EXPECT_EQ(request(port, "GET", "/", {"Authorization: Bearer abc"}).status, 401);
  const std::string other = "GET /x/y HTTP/1.1\r\nHost: x\r\n" + basic("admin", "admin") + "\r\n\r\n";
  EXPECT_EQ(sendRaw(port, other, 30, "127.0.0.2").status, 401);

  const auto metrics = request(port, "GET", "/metrics/", {basic("caixa", "segredo")});
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("srvdunapedido_http_replies_total{status=\"401\"} 7"), std::string::npos) << metrics.body;
  const std::string err = srv.stderrText();
  EXPECT_EQ(countOf(err, "credentials refused"), 2u) << err;
  EXPECT_NE(err.find("srvdunapedido: 401 GET /TdtmSrvRDW.dbRDW/GetPoolerList from 127.0.0.1: credentials refused\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("srvdunapedido: 401 GET /x/y from 127.0.0.2: credentials refused\n"), std::string::npos) << err;
  const std::vector<std::string> secrets = {"chute", "segredo", "admin", base64Encode("caixa:chute"), "x=1"};
  for (const auto& secret : secrets)
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  EXPECT_EQ(srv.stop(), 0);
}

// [SERVER] Senha without Usuario: authentication is on, any user name with the password
// gets in; --check says so (without the password).
TEST(Access, PasswordWithoutUserName) {
  const int port = freePort();
  ServerProcess srv(serverSection(port, "Senha=segredo"), port);
  srv.start();
  EXPECT_EQ(request(port, "GET", "/").status, 401);
  EXPECT_EQ(request(port, "GET", "/", {basic("", "errada")}).status, 401);
  EXPECT_EQ(request(port, "GET", "/", {basic("qualquer", "segredo")}).status, 200);
  EXPECT_EQ(request(port, "GET", "/", {basic("", "segredo")}).status, 200);
  EXPECT_EQ(srv.stop(), 0);
  const std::string out = run("QT_QPA_PLATFORM=offscreen " + (srv.dir() / "srvdunapedido").string() + " --check 2>&1");
  EXPECT_NE(out.find("ok   config: " + (srv.dir() / "srvdunapedido.ini").string() +
                     ": [SERVER] Senha is set without Usuario: HTTP authentication is on"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("segredo"), std::string::npos) << out;
}
