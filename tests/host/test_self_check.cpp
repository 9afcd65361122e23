// The program's operator side, on the real program: --help, --version and --check
// against the test Firebird server, the start-up findings on stderr, the health and
// metrics paths, one stderr line per failed request, and [SERVER] Endereco.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/error_log_entries.h"
#include "support/fake_escpos_printer.h"
#include "support/firebird_test_db.h"
#include "support/http_client.h"
#include "support/run_command.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

using namespace duna;
using namespace duna::test;

namespace {

struct Ran {
  int status;
  std::string out;
};

// The program in a folder of its own with this INI, run with the arguments. With
// `iniTarget`, the INI beside the program is a link to that file (as the package has it).
Ran runProgram(const std::string& iniText, const std::string& args, const std::filesystem::path& iniTarget = {}) {
  TempDir dir;
  std::filesystem::copy_file(DUNA_SERVER_BINARY, dir.path() / "srvdunapedido");
  if (!iniTarget.empty()) {
    writeAll(iniTarget, iniText);
    std::filesystem::create_symlink(iniTarget, dir.path() / "srvdunapedido.ini");
  } else if (!iniText.empty()) {
    writeAll(dir.path() / "srvdunapedido.ini", iniText);
  }
  const std::string out = run("QT_QPA_PLATFORM=offscreen " + (dir.path() / "srvdunapedido").string() + " " + args +
                              " 2>&1; echo \"exit=$?\"");
  const auto at = out.rfind("exit=");
  return {std::atoi(out.c_str() + at + 5), out.substr(0, at)};
}

std::string databaseIni(const TestDatabase& db, const std::string& password) {
  return "[DUNA1]\r\nDatabase=" + db.location() + "\r\nUsuario=" + db.server().user + "\r\nSenha=" + password + "\r\n";
}

}  // namespace

TEST(CommandLine, HelpVersionAndUnknownOptions) {
  const Ran version = runProgram("", "--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "srvdunapedido " DUNA_VERSION "\n");
  const Ran help = runProgram("", "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: srvdunapedido [--check | --help | --version]"), std::string::npos);
  EXPECT_NE(help.out.find("srvdunapedido.ini"), std::string::npos);
  const Ran unknown = runProgram("", "--chek");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.out.find("unknown option --chek"), std::string::npos);
}

// --check: one line per finding, exit status 1 when one fails, never a password.
TEST(CommandLine, CheckNamesEveryProblem) {
  TestDatabase db;
  const std::string password = db.server().password;
  struct Case {
    const char* name;
    std::string ini;
    int status;
    std::vector<std::string> lines;  // each must be in the output
  };
  const Case cases[] = {
      {"all well", databaseIni(db, password), 0,
       {"ok   database: \"" + db.location() + "\" answers", "ok   printing: CUPS lists: ", "ok   log: "}},
      {"values that do not read",
       "[SERVER]\r\nPorta = oito mil\r\nEndereco=todos\r\n" + databaseIni(db, password) +
           "Pool=muitos\r\n[IMPRESSAO]\r\nEspera=cinco\r\n",
       1,
       {"[SERVER] Porta = \"oito mil\" is not a whole number; 8080 is used",
        "[DUNA1] Pool = \"muitos\" is not a whole number; 8 is used",
        "[IMPRESSAO] Espera = \"cinco\" is not a whole number; 5 is used",
        "[SERVER] Endereco = \"todos\" is not an IP address", "ok   database: "}},
      {"port out of range", "[SERVER]\r\nPorta=70000\r\n" + databaseIni(db, password), 1,
       {"[SERVER] Porta = \"70000\" is out of range (0 to 65535)"}},
      {"wrong password", databaseIni(db, "errada"), 1,
       {"FAIL database: \"" + db.location() + "\": ", "Your user name and password are not defined"}},
      {"missing file",
       "[DUNA1]\r\nDatabase=" + db.server().location(db.file().parent_path() / "nao-existe.fdb") + "\r\nUsuario=" +
           db.server().user + "\r\nSenha=" + password + "\r\n",
       1,
       {"FAIL database: ", "I/O error during \"open\" operation"}},
      {"no database", "[SERVER]\r\nPorta=8080\r\n", 1, {"FAIL database: no database configured"}},
      // Names the server does not read leave their settings at the default: warned,
      // with the name meant; nothing fails by them.
      {"misspelt names",
       "[DUNA]\r\nDatabase=x\r\n" + databaseIni(db, password) +
           "Databse=y\r\n[SERVER]\r\nPastaCopias=/tmp\r\nqualquer=1\r\n[IMPRESSAO]\r\nStatu.Bar=0\r\n"
           "Status.Chapa=0\r\nReserva.Chapa=Copa\r\n[Geral]\r\n",
       0,
       {": [DUNA] is not a section this server reads; did you mean [DUNA1]?\n",
        ": [DUNA1] Databse is not a setting this server reads; did you mean Database?\n",
        ": [SERVER] PastaCopias is not a setting this server reads; it belongs in [IMPRESSAO]\n",
        ": [SERVER] qualquer is not a setting this server reads\n",
        ": [IMPRESSAO] Statu.Bar is not a setting this server reads; did you mean Status.Bar?\n",
        ": [Geral] is not a section this server reads (it reads [SERVER], [DUNA1], [IMPRESSAO], [PEDIDOS] and [TELAS])\n",
        "warn config: ", "ok   database: "}},
      {"a queue switch that is neither 0 nor 1", databaseIni(db, password) + "[IMPRESSAO]\r\nStatus.Bar=talvez\r\n", 1,
       {"FAIL config: ", ": [IMPRESSAO] Status.Bar = \"talvez\" is neither 0 (do not ask the printer) nor 1 (ask it); "
                         "1 is used"}},
      {"no configuration file", "", 1, {"FAIL config: no configuration file"}},
      {"kitchen screens", databaseIni(db, password) + "[TELAS]\r\nChapa-Tela=\r\nConfeitaria-Pão=Cozinha\r\n", 0,
       {"ok   screens: \"Chapa-Tela\" at /telas/Chapa-Tela/, \"Confeitaria-Pão\" at /telas/Confeitaria-P%C3%A3o/ "
        "with tickets on \"Cozinha\"; late after 10 min"}},
      // A key of [TELAS] a letter from a setting is that setting misspelt: said so, since
      // it makes a screen (here one printing on a queue "5").
      {"a misspelt screen setting", databaseIni(db, password) + "[TELAS]\r\nAlertaMinuto=5\r\nAviso=\r\n", 1,
       {": [TELAS] AlertaMinuto is not a setting this server reads, so it makes a kitchen screen of that name; did you "
        "mean AlertaMinutos?\n",
        "warn config: ", "FAIL screens: \"AlertaMinuto\" at /telas/AlertaMinuto/ with tickets on \"5\""}},
      // A screen named like a CUPS queue takes the groups naming it; one that prints on
      // that queue itself is no surprise.
      {"a screen named like a CUPS queue", databaseIni(db, password) + "[TELAS]\r\nChapa=\r\nCopa=copa\r\n", 0,
       {"warn screens: the screen \"Chapa\" has the name of the CUPS queue \"Chapa\": product groups naming it go to "
        "the screen, and the queue gets no ticket of theirs (Chapa=Chapa in [TELAS] prints them there too)\n"}},
      {"a screen's queue CUPS does not list",
       databaseIni(db, password) + "[TELAS]\r\nBolos=NaoExiste\r\nAlertaMinutos=nunca\r\n", 1,
       {"FAIL screens: \"Bolos\" at /telas/Bolos/ with tickets on \"NaoExiste\" (CUPS does not list it); late after 10 min",
        "[TELAS] AlertaMinutos = \"nunca\" is not a whole number; 10 is used"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran r = runProgram(c.ini, "--check");
    EXPECT_EQ(r.status, c.status) << r.out;
    for (const auto& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find("Aviso is not a setting"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\"Copa\" has the name"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("errada"), std::string::npos);
    if (password.size() > 3) {
      EXPECT_EQ(r.out.find("Senha=" + password), std::string::npos);
    }
  }
}

// A configuration file that is a link (the package's, beside the program, to the
// conffile in /etc): the lines name the file the administrator edits.
TEST(CommandLine, CheckNamesTheFileTheAdministratorEdits) {
  TempDir etc;
  const auto target = etc.path() / "srvdunapedido.ini";
  const Ran r = runProgram("[SERVER]\r\nPorta=oito\r\n", "--check", target);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("FAIL config: " + target.string() + ": [SERVER] Porta = \"oito\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[DUNA1] Database is empty in \"" + target.string() + "\""), std::string::npos) << r.out;
  const Ran help = runProgram("", "--help", target);
  EXPECT_NE(help.out.find("Configuration: " + target.string() + "\n"), std::string::npos) << help.out;
}

// Groups whose queue is paused or rejects jobs fail the check: their tickets would fail.
TEST(CommandLine, CheckFailsGroupsWhoseQueueCannotPrint) {
  TestDatabase db;
  {
    db::Connection conn([&db](db::ConnectionSettings& s) { s = db.settings(); });
    conn.execute("INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (1, 'Cozinha', 'Cozinha')");
    conn.execute("INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (2, 'Pizzas', 'parada')");
    conn.execute("INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (3, 'Bar', 'Recusa')");
  }
  const Ran r = runProgram(databaseIni(db, db.server().password), "--check");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("FAIL printing: CUPS lists: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; groups whose printer cannot print: group 2 (Pizzas) -> \"parada\" paused (cupsenable Parada), "
                       "group 3 (Bar) -> \"Recusa\" rejects jobs (cupsaccept Recusa)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("group 1 (Cozinha)"), std::string::npos) << r.out;
  // One verdict per queue: the paused queue's printer is not also said to be ready;
  // the printers of the queues that take jobs are asked.
  EXPECT_EQ(r.out.find("printer: Parada"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ok   printer: Chapa (socket://"), std::string::npos) << r.out;
}

// Without CUPS: a shop whose groups name no printer is fine, one whose groups name one
// fails on printing, and one whose database does not answer fails on the database alone.
TEST(CommandLine, CheckWithoutKitchenPrintersNeedsNoPrintSystem) {
  TestDatabase db;
  const char* cups = std::getenv("CUPS_SERVER");
  const std::string saved = cups ? cups : "";
  ::setenv("CUPS_SERVER", ("127.0.0.1:" + std::to_string(freePort())).c_str(), 1);
  const Ran without = runProgram(databaseIni(db, db.server().password), "--check");
  {
    db::Connection conn([&db](db::ConnectionSettings& s) { s = db.settings(); });
    conn.execute("INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (1, 'Cozinha', 'Cozinha')");
  }
  const Ran with = runProgram(databaseIni(db, db.server().password), "--check");
  // No database answering: whether a printer is needed is not known; the database
  // fails alone (printing is a warning for --check, and nothing at start).
  const std::string noDatabase = "[DUNA1]\r\nDatabase=127.0.0.1/" + std::to_string(freePort()) +
                                 ":/nada.fdb\r\nUsuario=SYSDBA\r\nSenha=x\r\nConnectTimeout=2\r\n";
  const Ran down = runProgram(noDatabase, "--check");
  ServerProcess srv(noDatabase);
  srv.captureStderr();
  srv.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string startLines = readAll(srv.stderrFile());
  EXPECT_EQ(srv.stop(), 0);
  if (cups) ::setenv("CUPS_SERVER", saved.c_str(), 1);
  else ::unsetenv("CUPS_SERVER");
  EXPECT_EQ(down.status, 1) << down.out;
  EXPECT_NE(down.out.find("FAIL database: "), std::string::npos) << down.out;
  EXPECT_NE(down.out.find("warn printing: CUPS cannot be reached ("), std::string::npos) << down.out;
  EXPECT_NE(down.out.find("whether a product group names a printer is not known while the database does not answer"),
            std::string::npos)
      << down.out;
  EXPECT_EQ(down.out.find("FAIL printing"), std::string::npos) << down.out;
  EXPECT_NE(startLines.find("srvdunapedido: FAIL database: "), std::string::npos) << startLines;
  EXPECT_EQ(startLines.find("printing"), std::string::npos) << startLines;
  EXPECT_EQ(startLines.find("CUPS cannot be reached"), std::string::npos) << startLines;
  EXPECT_EQ(without.status, 0) << without.out;
  EXPECT_NE(without.out.find("ok   printing: not used: no product group names a printer (CUPS cannot be reached: "),
            std::string::npos)
      << without.out;
  EXPECT_EQ(with.status, 1) << with.out;
  EXPECT_NE(with.out.find("FAIL printing: CUPS cannot be reached (no ticket can print): "), std::string::npos) << with.out;
}

// An embedded database that the running server holds: --check says who has it open.
TEST(CommandLine, CheckOnAnEmbeddedDatabaseTheServerHolds) {
  TempDir dir;
  const auto file = dir.path() / "loja.fdb";
  run("echo \"CREATE DATABASE '" + file.string() + "'; COMMIT;\" | isql-fb -q -b 2>&1");
  ASSERT_TRUE(std::filesystem::exists(file));
  const std::string ini = "[DUNA1]\r\nDatabase=" + file.string() + "\r\n";
  ServerProcess srv(ini);
  srv.start();
  // A pooler command attaches the database; the attachment stays in the pool.
  const auto tables = request(srv.port(), "POST", "/GetTableNames", {"Content-Type: application/x-www-form-urlencoded"},
                              "Pooler=TdtmSrvRDW.dbRDW&Error=false&Result=");
  EXPECT_NE(tables.body.find("\"RESULT\":[{\"MESSAGE\":\"OK\""), std::string::npos) << tables.body;
  const Ran r = runProgram(ini, "--check");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("FAIL database: \"" + file.string() +
                       "\": another process has the file open: this server (srvdunapedido running on it) or "
                       "another program"),
            std::string::npos)
      << r.out;
  srv.stop();
  // Once the server is gone the file opens.
  const Ran after = runProgram(ini, "--check");
  EXPECT_NE(after.out.find("ok   database: \"" + file.string() + "\" answers"), std::string::npos) << after.out;
}

// --check asks each thermal printer behind a raw queue of the test scheduler what it can
// do: one out of paper fails the check, a ready one and one not to be asked do not.
TEST(CommandLine, CheckAsksThermalPrinters) {
  const char* chapa = std::getenv("DUNA_CUPS_CHAPA_OUT");
  const char* copa = std::getenv("DUNA_CUPS_COPA_OUT");
  ASSERT_TRUE(chapa && copa) << "start the tests with scripts/test";
  TestDatabase db;
  setPrinterState(chapa, "paper_end");
  setPrinterState(copa, "online");
  const Ran r = runProgram(databaseIni(db, db.server().password) +
                               "[IMPRESSAO]\r\nEsperaStatusMs=1000\r\nStatus.Termica=0\r\n",
                           "--check");
  setPrinterState(chapa, "online");
  EXPECT_EQ(r.status, 1) << r.out;
  for (const std::string line : {"FAIL printer: Chapa (socket://", "ok   printer: Copa (socket://",
                                 "ok   printer: Termica (socket://"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  EXPECT_NE(r.out.find("): sem papel\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("): pronta\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("): não consultada (Status.Termica=0)\n"), std::string::npos) << r.out;
}

// A server with a bad value and a group naming a printer CUPS lacks says so at start,
// and its health path answers 503 naming printing; metrics count its replies.
TEST(Probes, StartupFindingsHealthAndMetrics) {
  TestDatabase db;
  {
    db::Connection conn([&db](db::ConnectionSettings& s) { s = db.settings(); });
    conn.execute("INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (1, 'Cozinha', 'NaoExiste')");
  }
  ServerProcess srv(databaseIni(db, db.server().password) + "Pool=muitos\r\n");
  srv.captureStderr();
  srv.start();
  const std::string err = readAll(srv.stderrFile());
  EXPECT_NE(err.find("srvdunapedido: FAIL config: "), std::string::npos) << err;
  EXPECT_NE(err.find("[DUNA1] Pool = \"muitos\""), std::string::npos) << err;
  EXPECT_NE(err.find("srvdunapedido: FAIL printing: "), std::string::npos) << err;
  EXPECT_NE(err.find("group 1 (Cozinha) -> \"NaoExiste\""), std::string::npos) << err;

  auto health = request(srv.port(), "GET", "/health/");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(health.body.find("\"status\":\"fail\""), std::string::npos) << health.body;
  EXPECT_NE(health.body.find("\"database\":{\"ok\":true"), std::string::npos) << health.body;
  EXPECT_NE(health.body.find("\"printing\":{\"ok\":false"), std::string::npos) << health.body;
  EXPECT_NE(health.body.find("\"log\":{\"ok\":true"), std::string::npos) << health.body;
  {
    db::Connection conn([&db](db::ConnectionSettings& s) { s = db.settings(); });
    conn.execute("UPDATE ACADGPRD SET IMPRESSORA = 'cozinha'");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the answer is kept for a second
  health = request(srv.port(), "GET", "/health/");
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_NE(health.body.find("\"status\":\"ok\""), std::string::npos) << health.body;

  // The paths the routing gives events still route: no event named "health".
  EXPECT_EQ(request(srv.port(), "GET", "/health").body, "Event not found...");
  EXPECT_EQ(request(srv.port(), "POST", "/health/").status, 404);
  EXPECT_EQ(request(srv.port(), "GET", "/forcavendas/health/").status, 404);

  const auto metrics = request(srv.port(), "GET", "/metrics/");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char* line : {"srvdunapedido_http_replies_total{status=\"503\"} 1",
                           "srvdunapedido_http_replies_total{status=\"404\"} 3",
                           "srvdunapedido_orders_stored_total 0", "srvdunapedido_tickets_printed_total 0",
                           "srvdunapedido_body_bytes_held 0", "# TYPE srvdunapedido_pool_attachments_kept gauge",
                           "srvdunapedido_pool_attachments_lent 0"})
    EXPECT_NE(metrics.body.find(line), std::string::npos) << line << "\n" << metrics.body;

  // Each failed request: one line on stderr, no query string, no header.
  request(srv.port(), "GET", "/x/nada?Senha=segredo", {"Authorization: Basic dXNlcjpzZWdyZWRv"});
  const std::string after = readAll(srv.stderrFile());
  EXPECT_NE(after.find("srvdunapedido: 404 GET /x/nada from 127.0.0.1: Event not found...\n"), std::string::npos) << after;
  EXPECT_EQ(after.find("segredo"), std::string::npos);
  EXPECT_EQ(after.find("dXNlcjpzZWdyZWRv"), std::string::npos);
}

// [SERVER] Endereco binds that one address; one that is not an address stops the start.
TEST(Probes, EnderecoBindsOneAddress) {
  // Without a display the program ends when its listener cannot open.
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  const int port = freePort();
  ServerProcess srv("[SERVER]\r\nPorta=" + std::to_string(port) + "\r\nEndereco=127.0.0.1\r\n", port);
  srv.start();
  EXPECT_EQ(request(port, "GET", "/").status, 200);
  // Another loopback address of this machine gets no answer.
  EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' --max-time 2 http://127.0.0.2:" + std::to_string(port) + "/"),
            "000");
  srv.stop();

  ServerProcess bad("[SERVER]\r\nPorta=" + std::to_string(port) + "\r\nEndereco=todos\r\n", port);
  bad.captureStderr();
  bad.launch();
  EXPECT_EQ(bad.waitExit(), 1);
  EXPECT_NE(readAll(bad.stderrFile()).find("Invalid listening address \"todos\""), std::string::npos);
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
}

// The log folder: a file in its place is named, and --check makes no folder.
TEST(CommandLine, CheckNamesALogFolderThatCannotBeMade) {
  TempDir dir;
  std::filesystem::copy_file(DUNA_SERVER_BINARY, dir.path() / "srvdunapedido");
  writeAll(dir.path() / "srvdunapedido.ini", "[IMPRESSAO]\r\nPastaCopias=copias\r\n");
  writeAll(dir.path() / "SRVERRO", "a file where the folder should be");
  const std::string out = run((dir.path() / "srvdunapedido").string() + " --check 2>&1");
  EXPECT_NE(out.find("FAIL log: cannot create \"" + (dir.path() / "SRVERRO").string() + "\": \"" +
                     (dir.path() / "SRVERRO").string() + "\" is not a folder"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ok   copies: \"" + (dir.path() / "copias").string() + "\" can be created"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "copias"));
}

// The error log's days past [SERVER] DiasLog and the ticket copies' day folders past
// [IMPRESSAO] DiasCopias go when the server starts (and once a day after); 0 keeps all,
// and nothing that is not named after a day is touched.
TEST(Housekeeping, OldLogFilesAndCopyFoldersGoAtStart) {
  const std::time_t now = std::time(nullptr);
  auto dayName = [&](int daysAgo) {
    std::time_t t = now - static_cast<std::time_t>(daysAgo) * 86400;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return std::string(buf);
  };
  const std::vector<int> logDays{0, 2, 3, 91, 400}, copyDays{0, 1, 2, 31};
  const struct {
    const char* name;
    std::string server, impressao;
    std::vector<int> logKept, copiesKept;
  } cases[] = {
      {"defaults (90 and 30 days)", "", "", {0, 2, 3}, {0, 1, 2}},
      {"DiasLog=2, DiasCopias=1", "DiasLog=2\r\n", "DiasCopias=1\r\n", {0, 2}, {0, 1}},
      {"0 keeps all", "DiasLog=0\r\n", "DiasCopias=0\r\n", logDays, copyDays},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = freePort();
    ServerProcess srv("[SERVER]\r\nPorta=" + std::to_string(port) + "\r\n" + c.server +
                          "[IMPRESSAO]\r\nPastaCopias=copias\r\n" + c.impressao,
                      port);
    const auto log = srv.dir() / "SRVERRO", copies = srv.dir() / "copias";
    std::filesystem::create_directories(log);
    for (int d : logDays) writeAll(log / (dayName(d) + ".log"), "entry\r\n");
    for (int d : copyDays) {
      std::filesystem::create_directories(copies / dayName(d));
      writeAll(copies / dayName(d) / "MESA_05_SEQUENCIA_01_101010-100.pdf", "%PDF");
    }
    const std::vector<std::string> others{"notes.txt", "2020-13-01.log", "1999-01-01.log.bak"};
    for (const auto& n : others) writeAll(log / n, "x");
    std::filesystem::create_directories(copies / "manual");
    srv.captureStderr();
    srv.start();
    auto present = [](const std::filesystem::path& dir, const std::vector<int>& days, auto name) {
      std::vector<int> out;
      for (int d : days)
        if (std::filesystem::exists(dir / name(d))) out.push_back(d);
      return out;
    };
    auto logName = [&](int d) { return dayName(d) + ".log"; };
    auto done = [&] {
      return present(log, logDays, logName) == c.logKept && present(copies, copyDays, dayName) == c.copiesKept;
    };
    for (int waited = 0; waited < 5000 && !done(); waited += 50)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (c.logKept == logDays) std::this_thread::sleep_for(std::chrono::seconds(1));  // a pass that removes nothing
    EXPECT_EQ(present(log, logDays, logName), c.logKept);
    EXPECT_EQ(present(copies, copyDays, dayName), c.copiesKept);
    for (const auto& n : others) EXPECT_TRUE(std::filesystem::exists(log / n)) << n;
    EXPECT_TRUE(std::filesystem::exists(copies / "manual"));
    srv.stop();
    if (c.logKept != logDays) {
      EXPECT_NE(srv.stderrText().find("SrvDunaPedido: removed " + std::to_string(logDays.size() - c.logKept.size()) +
                                      " error log file(s) and " +
                                      std::to_string(copyDays.size() - c.copiesKept.size()) + " ticket copy folder(s)"),
                std::string::npos)
          << srv.stderrText();
    }
  }
}

// A printer name in the database holding CR LF, a frame line and a date: printing
// logs one entry that shows the name on one line, and --check gives one line for it.
TEST(CommandLine, DatabaseTextForgesNoLogEntryNorCheckLine) {
  TestDatabase db;
  const std::string frame(38, '=');
  const std::string forged = "X\r\n" + frame + "\r\n02/01/27 10:00:00\r\nFalha \"PostPedido\"\r\nforjada";
  {
    db::Connection conn([&db](db::ConnectionSettings& s) { s = db.settings(); });
    conn.execute("INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (1, 'Cozinha', :P)", {{"P", db::Value(forged)}});
    conn.execute("INSERT INTO ACADPROD (CODIGO, NOME, GRUPO) VALUES (10, 'Pizza', 1)");
    conn.execute("INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD, QUANTIDADE, IMPRIMIR) VALUES (5, 1, 10, 1, 'S')");
  }
  const std::string ini = databaseIni(db, db.server().password) + "[IMPRESSAO]\r\nEspera=2\r\n";
  {
    ServerProcess srv(ini);
    srv.start();
    const auto r = request(srv.port(), "GET", "/gourmet/imprimiitens?codmesa=5");
    EXPECT_EQ(r.status, 200) << r.body;
    const auto entries = errorLogEntries(srv.dir() / "SRVERRO");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].rfind("Falha \"Imprimir Itens\"\r\nA impressora:\"X\\r\\n" + frame + "\\r\\n02/01/27 10:00:00\\r\\n", 0),
              0u)
        << entries[0];
    EXPECT_EQ(entries[0].find("\r\n" + frame), std::string::npos) << entries[0];
  }
  const Ran check = runProgram(ini, "--check");
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("FAIL printing: "), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("-> \"X\\r\\n" + frame + "\\r\\n02/01/27"), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("\n" + frame), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("\n02/01/27"), std::string::npos) << check.out;
}
