// Who may reach what, on the real program: pooler commands from web pages (Origin) and
// [SERVER] Origens, refused credentials on stderr and in the metrics, and a password
// set without a user name.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "db/connection.h"
#include "pooler/pooler_client.h"
#include "integration/operator_support.h"
#include "support/firebird_test_db.h"
#include "support/http_client.h"
#include "support/run_command.h"
#include "support/order_batch.h"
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
// lists that origin (or "*"); a native client sends none and is served.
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
    EXPECT_EQ(srv.stop(), 0);
  }
}

// What changes state (postpedido, imprimiitens, a screen's card made ready) runs for a
// native client, a page of the server's own origin (the scheme, host and port it was
// addressed to) and one that Origens lists; every other page gets 403 and nothing
// changes, whatever credentials its browser sends. The screens' paths name only an
// admitted origin in Access-Control-Allow-Origin.
TEST(Access, StateChangingPathsRefusePagesOfOtherOrigins) {
  TestDatabase db;
  auto conn = directConnection(db);
  conn.execute("INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (7, 'Chapa', 'Chapa-Tela')");
  conn.execute("INSERT INTO ACADPROD (CODIGO, NOME, GRUPO) VALUES (70, 'X-Burguer', 7)");
  const int port = freePort();
  ServerProcess srv(databaseIni(db, serverSection(port, "Usuario=caixa\r\nSenha=segredo\r\nOrigens=https://app.loja.exemplo") +
                                        "[TELAS]\r\nChapa-Tela=\r\n"),
                    port);
  srv.start();
  const std::string p = std::to_string(port);
  struct Case {
    std::string name;
    std::optional<std::string> origin;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"native app", std::nullopt, true},
      {"own origin", "http://127.0.0.1:" + p, true},
      {"own origin, other letter case", "HTTP://127.0.0.1:" + p, true},
      {"listed", "https://app.loja.exemplo", true},
      {"listed, other letter case", "https://APP.Loja.exemplo", true},
      {"another page", "http://pagina.exemplo", false},
      {"a page named null", "null", false},
      {"own host and port, another scheme", "https://127.0.0.1:" + p, false},
      {"own host, another port", "http://127.0.0.1:" + std::to_string(port + 1), false},
  };
  auto call = [&](const Case& c, const std::string& method, const std::string& target, const std::string& extra = {},
                  const std::string& body = {}) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + basic("caixa", "segredo") + "\r\n";
    if (c.origin) req += "Origin: " + *c.origin + "\r\n";
    req += extra + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return sendRaw(port, req);
  };
  auto count = [&](const std::string& sql) { return directConnection(db).query(sql).rows.at(0).at(0).asInt64(); };
  int mesa = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++mesa;
    conn.execute("INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD, QUANTIDADE, OBS, IMPRIMIR) VALUES (:M, 1, 70, 1, '', 'S')",
                 {{"M", mesa}});
    // imprimiitens (a GET that puts the table's items on the screen).
    auto r = call(c, "GET", "/gourmet/imprimiitens?codmesa=" + std::to_string(mesa));
    EXPECT_EQ(r.status, c.admitted ? 200 : 403) << r.body;
    const std::string onScreen = "SELECT COUNT(*) FROM DUNA_TELA_ITEM WHERE COD_MESA = " + std::to_string(mesa);
    if (!c.admitted) {
      EXPECT_EQ(r.body, "Pages of another origin may not change anything here: [SERVER] Origens does not list this page's origin");
      // The item is still there to print: put it on the screen as the handheld would.
      r = call(Case{"native", std::nullopt, true}, "GET", "/gourmet/imprimiitens?codmesa=" + std::to_string(mesa));
      ASSERT_EQ(r.status, 200) << r.body;
    }
    ASSERT_EQ(count(onScreen), 1);
    const int64_t card = count("SELECT MAX(CARTAO) FROM DUNA_TELA_ITEM WHERE COD_MESA = " + std::to_string(mesa));

    // A card made ready: a body-less POST, which a page sends without a preflight.
    r = call(c, "POST", "/telas/Chapa-Tela/cartoes/" + std::to_string(card) + "/pronto/");
    EXPECT_EQ(r.status, c.admitted ? 200 : 403) << r.body;
    EXPECT_EQ(count(onScreen + " AND PRONTO IS NOT NULL"), c.admitted ? 1 : 0);
    if (!c.admitted) {
      EXPECT_NE(r.body.find("\"erro\":\"Pages of another origin"), std::string::npos) << r.body;
    }
    // Reading the screen is open to every page, but only an admitted one is told it may read the answer.
    r = call(c, "GET", "/telas/Chapa-Tela/itens/");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.origin && c.admitted ? *c.origin : "") << c.name;

    // postpedido: an empty batch from a native client is answered by the order path.
    r = call(c, "POST", "/forcavendas/postpedido", "Content-Type: multipart/form-data; boundary=b0\r\n", emptyBatchBody());
    EXPECT_EQ(r.status == 403, !c.admitted) << r.status << " " << r.body;
    // A browser's preflight of each path passes only for an admitted origin.
    if (c.origin)
      for (const std::string path : {"/forcavendas/postpedido", "/telas/Chapa-Tela/cartoes/1/pronto/"}) {
        r = call(c, "OPTIONS", path, "Access-Control-Request-Method: POST\r\n");
        EXPECT_EQ(r.status, c.admitted ? 200 : 403) << path << " " << r.body;
      }
  }
  EXPECT_EQ(srv.stop(), 0);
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
