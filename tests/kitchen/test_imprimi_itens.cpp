// Table item printing through the real server program over HTTP, against a real
// Firebird database and the private CUPS scheduler of scripts/services/cups: what is
// printed where, what is marked, answered, logged and shown in the balloon.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <QImage>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "db/connection.h"
#include "kitchen/escpos.h"
#include "base/base64.h"
#include "support/error_log_entries.h"
#include "support/fake_escpos_printer.h"
#include "support/firebird_test_db.h"
#include "support/private_firebird.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/run_command.h"

using namespace duna;
using namespace duna::test;
namespace fs = std::filesystem;

namespace {

const std::string OK = "{\"MESSAGE\":\"OK\",  \"RESULT\":\"OK\"}";
const std::string kFalha = "Falha \"Imprimir Itens\"\r\n";
const std::string kBalloon = "[balloon error] Falha ao Imprimir Itens: ";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) throw std::runtime_error(std::string(name) + " is not set: start the tests with scripts/test");
  return v;
}

// Jobs of a queue on the test scheduler, all states.
std::vector<cups_job_t> jobsOf(const std::string& queue, int which = CUPS_WHICHJOBS_ALL) {
  cups_job_t* jobs = nullptr;
  const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, which);
  std::vector<cups_job_t> out(jobs, jobs + std::max(n, 0));
  cupsFreeJobs(n, jobs);  // the copies keep only numbers we read
  return out;
}
size_t jobCount(const std::string& queue, int which = CUPS_WHICHJOBS_ALL) { return jobsOf(queue, which).size(); }
// Jobs of a queue that did not fail (pending, processing or completed), by name
// ("MESA 31 SEQUENCIA 04"); what the kitchen gets.
std::map<std::string, int> ticketsOf(const std::string& queue) {
  cups_job_t* jobs = nullptr;
  const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
  std::map<std::string, int> out;
  for (int i = 0; i < n; ++i)
    if (jobs[i].state != IPP_JSTATE_ABORTED && jobs[i].state != IPP_JSTATE_CANCELED) ++out[jobs[i].title];
  cupsFreeJobs(n, jobs);
  return out;
}
std::string title(int mesa, int seq) {
  char t[64];
  std::snprintf(t, sizeof t, "MESA %02d SEQUENCIA %02d", mesa, seq);
  return t;
}
// How many tickets of the table the queue got, item by item, since `before` (the
// scheduler keeps the jobs of earlier runs).
std::vector<int> ticketsOfTable(const std::string& queue, int mesa, int items, const std::vector<int>& before = {}) {
  const auto all = ticketsOf(queue);
  std::vector<int> out;
  for (int seq = 1; seq <= items; ++seq) {
    auto it = all.find(title(mesa, seq));
    out.push_back((it == all.end() ? 0 : it->second) - (before.empty() ? 0 : before[size_t(seq - 1)]));
  }
  return out;
}
double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
int lastJob(const std::string& queue) {
  int id = 0;
  for (const auto& j : jobsOf(queue)) id = std::max(id, j.id);
  return id;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Groups 1 to 12 with their printers (11, 12: the thermal printers Chapa and Copa);
// product 41 + group number is in that group, 61
// has none, 62 names a missing group.
void fillCatalog(db::Connection& conn) {
  const char* groups[][2] = {{"1", "'cozinha'"}, {"2", "'Bar'"},    {"3", "' Cozinha'"},
                             {"4", "NULL"},      {"5", "'Falha'"},  {"6", "'Recusa'"},
                             {"7", "'Parada'"},  {"8", "'TERMICA'"}, {"9", "'Nao\"Existe/Çozinha'"},
                             {"10", "'   '"},     {"11", "'Chapa'"}, {"12", "'Copa'"}};
  for (const auto& g : groups)
    conn.execute(std::string("INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (") + g[0] + ", 'G" + g[0] +
                 "', " + g[1] + ")");
  for (int g = 1; g <= 12; ++g)
    conn.execute("INSERT INTO ACADPROD (CODIGO, NOME, GRUPO) VALUES (" + std::to_string(41 + g) + ", 'Produto " +
                 std::to_string(41 + g) + "', " + std::to_string(g) + ")");
  conn.execute("INSERT INTO ACADPROD (CODIGO, NOME, GRUPO) VALUES (61, 'Sem grupo', NULL)");
  conn.execute("INSERT INTO ACADPROD (CODIGO, NOME, GRUPO) VALUES (62, 'Grupo perdido', 99)");
}

// Pending items 1..count of a table, all of one product.
void addItems(db::Connection& conn, int mesa, int count, int prod) {
  conn.startTransaction();
  for (int seq = 1; seq <= count; ++seq)
    conn.execute("INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD, QUANTIDADE, OBS, IMPRIMIR) VALUES "
                 "(:M, :S, :P, 1, '', 'S')",
                 {{"M", mesa}, {"S", seq}, {"P", prod}});
  conn.commit();
}

std::string iniFor(const TestDatabase& database, const fs::path& copies, int espera) {
  const auto& s = database.server();
  return "[DUNA1]\r\nDatabase=" + database.location() + "\r\nUsuario=" + s.user + "\r\nSenha=" + s.password +
         "\r\n[IMPRESSAO]\r\nEspera=" + std::to_string(espera) + "\r\nPastaCopias=" + copies.string() + "\r\n";
}

std::vector<std::string> flags(db::Connection& conn, int mesa) {
  std::vector<std::string> out;
  for (const auto& r : conn.query("SELECT IMPRIMIR FROM MESA_ITEM WHERE COD_MESA=" + std::to_string(mesa) +
                                  " ORDER BY SEQ_ITEM")
                           .rows)
    out.push_back(r.at(0).asString());
  return out;
}

int sum(const std::vector<int>& v) {
  int n = 0;
  for (int x : v) n += x;
  return n;
}

// The environment variable as it was, back when the object goes.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ImprimiItens : public ::testing::Test {
 protected:
  void SetUp() override {
    fillCatalog(conn);
    // The test printers behind the raw queues start each test ready.
    for (const char* folder : {"DUNA_CUPS_RAW_OUT", "DUNA_CUPS_CHAPA_OUT", "DUNA_CUPS_COPA_OUT"})
      setPrinterState(env(folder), "online");
  }
  // extraIni: more lines of [IMPRESSAO].
  void start(int espera = 3, const fs::path& copies = {}, const std::string& extraIni = {}) {
    server = std::make_unique<ServerProcess>(iniFor(database, copies.empty() ? copiesDir.path() : copies, espera) +
                                             extraIni);
    server->captureStderr();
    // Without a display the program runs headless and its balloons go to stderr.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    server->start();
  }
  void exec(const std::string& sql) { conn.execute(sql); }
  void item(int mesa, int seq, int prod, const std::string& obs = "", const char* imprimir = "S") {
    conn.execute("INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD, QUANTIDADE, OBS, IMPRIMIR) VALUES "
                 "(:M, :S, :P, 2, :O, :I)",
                 {{"M", mesa}, {"S", seq}, {"P", prod}, {"O", obs}, {"I", imprimir}});
  }
  std::string imprimir(const std::string& codmesa) {
    return request(server->port(), "GET", "/gourmet/imprimiitens?codmesa=" + codmesa, {}, {}, 60).body;
  }
  std::string flag(int mesa, int seq) {
    return conn.query("SELECT IMPRIMIR FROM MESA_ITEM WHERE COD_MESA=" + std::to_string(mesa) +
                      " AND SEQ_ITEM=" + std::to_string(seq))
        .rows.at(0)
        .at(0)
        .asString();
  }
  // The kept copies of one table item, each as pdftotext reads it.
  std::vector<std::string> copies(int mesa, int seq) {
    char key[64];
    std::snprintf(key, sizeof key, "MESA_%02d_SEQUENCIA_%02d_", mesa, seq);
    std::vector<std::string> out;
    if (!fs::exists(copiesDir.path())) return out;
    for (const auto& e : fs::recursive_directory_iterator(copiesDir.path()))
      if (e.is_regular_file() && e.path().filename().string().find(key) == 0)
        out.push_back(run("pdftotext -layout '" + e.path().string() + "' -"));
    return out;
  }
  std::vector<std::string> log() const { return errorLogEntries(server->dir() / "SRVERRO"); }

  TestDatabase database;
  db::Connection conn{[this](db::ConnectionSettings& s) { s = database.settings(); }};
  TempDir copiesDir;
  std::unique_ptr<ServerProcess> server;
};

}  // namespace

TEST_F(ImprimiItens, NothingToPrintAnswersOk) {
  // A table of 0 or less touches no database: the configured one does not even exist.
  ServerProcess nowhere("[DUNA1]\r\nDatabase=" + database.location() + ".missing\r\n");
  nowhere.start();
  for (std::string q : {"", "?codmesa=0", "?codmesa=-5", "?codmesa=-2147483648"}) {
    const auto r = request(nowhere.port(), "GET", "/gourmet/imprimiitens" + q);
    EXPECT_EQ(r.status, 200) << q;
    EXPECT_EQ(r.body, OK) << q;
  }
  EXPECT_TRUE(errorLogEntries(nowhere.dir() / "SRVERRO").empty());
  // Not a number: a failed event.
  EXPECT_EQ(request(nowhere.port(), "GET", "/gourmet/imprimiitens?codmesa=99999999999").status, 500);

  // No pending item, and an item whose product is gone: nothing printed, nothing marked.
  item(9, 1, 42, "", "N");
  item(9, 2, 999);
  start();
  const size_t before = jobCount("Cozinha");
  EXPECT_EQ(imprimir("9"), OK);
  EXPECT_EQ(flag(9, 2), "S");
  EXPECT_EQ(jobCount("Cozinha"), before);
  EXPECT_TRUE(log().empty());
}

TEST_F(ImprimiItens, PrintsOnTheGroupsPrinterWhateverTheLetterCaseAndLocale) {
  // The ticket's texts follow the regional settings; the paper CUPS is asked for never does.
  const struct {
    const char* locale;
    int mesa;
    const char* quantidade;
  } cases[] = {{"C", 5, "2.00"}, {"pt_BR.UTF-8", 6, "2,00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    ScopedEnv lang("LANG", c.locale), all("LC_ALL", c.locale);
    item(c.mesa, 3, 42, "Sem cebola");
    start();
    const int before = lastJob("Cozinha");
    EXPECT_EQ(imprimir(std::to_string(c.mesa)), OK);
    EXPECT_EQ(flag(c.mesa, 3), "N");
    const auto texts = copies(c.mesa, 3);
    ASSERT_EQ(texts.size(), 1u);
    for (const std::string& s : {"MESA 0" + std::to_string(c.mesa), std::string("SEQUENCIA 03"), std::string("000042"),
                                std::string("Produto 42"), std::string("Observaçao:"), std::string("Sem cebola"),
                                std::string(c.quantidade)})
      EXPECT_NE(texts[0].find(s), std::string::npos) << s << "\n" << texts[0];
    // The queue's own PDF (cups-pdf) is 75 mm wide and as long as the ticket.
    const int job = lastJob("Cozinha");
    ASSERT_GT(job, before);
    const std::string suffix = "job_" + std::to_string(job) + ".pdf";
    fs::path out;
    for (int i = 0; i < 100 && out.empty(); ++i) {
      for (const auto& e : fs::directory_iterator(env("DUNA_CUPS_PDF_OUT"))) {
        const std::string n = e.path().filename().string();
        if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
          out = e.path();
      }
      if (out.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(out.empty());
    const std::string info = run("LC_ALL=C pdfinfo '" + out.string() + "'");
    double w = 0, h = 0;
    ASSERT_EQ(std::sscanf(info.substr(info.find("Page size:")).c_str(), "Page size: %lf x %lf", &w, &h), 2) << info;
    EXPECT_NEAR(w, 75 / 25.4 * 72, 1.5);  // 75 mm
    EXPECT_NEAR(h, 403 * 0.75, 1.5);      // 403 units of 0.75 pt
    server->stop();
  }
}

TEST_F(ImprimiItens, AQueueNamedWithANonAsciiLetterPrints) {
  // lpadmin takes such names; the print system's requests must carry them encoded. The
  // group names it in other letter case: upper-cased with Unicode rules, it matches.
  ScopedEnv lang("LANG", "pt_BR.UTF-8"), all("LC_ALL", "pt_BR.UTF-8");
  const std::string queue = "Confeitaria-Pão";
  exec("INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (13, 'Doces', 'confeitaria-pÃo')");
  exec("INSERT INTO ACADPROD (CODIGO, NOME, GRUPO) VALUES (54, 'Pão de mel', 13)");
  item(14, 1, 54);
  item(14, 2, 54);
  start();
  const auto before = ticketsOfTable(queue, 14, 2);
  EXPECT_EQ(imprimir("14"), OK);
  EXPECT_EQ(flags(conn, 14), (std::vector<std::string>{"N", "N"}));
  EXPECT_EQ(ticketsOfTable(queue, 14, 2, before), (std::vector<int>{1, 1}));
  ASSERT_EQ(copies(14, 1).size(), 1u);
  EXPECT_NE(copies(14, 1)[0].find("Pão de mel"), std::string::npos) << copies(14, 1)[0];
  EXPECT_TRUE(log().empty()) << log().front();
}

TEST_F(ImprimiItens, FirstItemWithoutPrinterTheOthersPrint) {
  item(7, 1, 61);
  item(7, 2, 42);
  item(7, 3, 43);
  start();
  const std::string failure = kFalha + "Impressora não selecionada no cadastro de grupo\r\nProduto/Grupo: \"00061/000\"";
  EXPECT_EQ(imprimir("7"), base64Encode(failure));
  for (int seq : {1, 2, 3}) EXPECT_EQ(flag(7, seq), "N") << seq;
  EXPECT_EQ(copies(7, 1).size(), 0u);
  EXPECT_EQ(copies(7, 2).size(), 1u);
  EXPECT_EQ(copies(7, 3).size(), 1u);
  EXPECT_EQ(log(), std::vector<std::string>{failure});
  EXPECT_EQ(count(server->stderrText(), kBalloon + failure), 1u);
}

TEST_F(ImprimiItens, EveryFailureIsLoggedTheReplyCarriesTheLast) {
  item(8, 1, 44);  // " Cozinha": blanks never match
  item(8, 2, 50);  // a name CUPS cannot have
  item(8, 3, 62);  // a group that does not exist
  item(8, 4, 51);  // blanks only
  start();
  const std::vector<std::string> expected = {
      kFalha + "A impressora:\" Cozinha\" não existe no windows\r\nProduto/Grupo: \"00044/003\"",
      kFalha + "A impressora:\"Nao\"Existe/Çozinha\" não existe no windows\r\nProduto/Grupo: \"00050/009\"",
      kFalha + "Impressora não selecionada no cadastro de grupo\r\nProduto/Grupo: \"00062/000\"",
      kFalha + "Impressora não selecionada no cadastro de grupo\r\nProduto/Grupo: \"00051/010\""};
  EXPECT_EQ(imprimir("8"), base64Encode(expected.back()));
  EXPECT_EQ(log(), expected);
  const std::string err = server->stderrText();
  for (const auto& e : expected) EXPECT_EQ(count(err, kBalloon + e), 1u) << e;
  for (int seq : {1, 2, 3, 4}) EXPECT_EQ(flag(8, seq), "N") << seq;
}

TEST_F(ImprimiItens, AJobThatFailsLeavesItsItemPendingUntilItPrints) {
  item(11, 1, 46);  // backend fails: job aborted
  item(11, 2, 47);  // queue refuses jobs
  item(11, 3, 48);  // queue stopped
  start();
  const std::string reply = imprimir("11");
  const auto entries = log();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_NE(entries[0].find("abortado"), std::string::npos) << entries[0];
  EXPECT_NE(entries[1].find("recusou"), std::string::npos) << entries[1];
  EXPECT_NE(entries[2].find("parad"), std::string::npos) << entries[2];
  EXPECT_EQ(reply, base64Encode(entries[2]));
  for (int seq : {1, 2, 3}) EXPECT_EQ(flag(11, seq), "S") << seq;
  // The job left on the stopped queue was cancelled: it cannot come out later.
  EXPECT_EQ(jobCount("Parada", CUPS_WHICHJOBS_ACTIVE), 0u);

  // The printers are mended: the next request prints each item once.
  exec("UPDATE ACADGPRD SET IMPRESSORA='Cozinha' WHERE CODIGO IN (5, 6, 7)");
  EXPECT_EQ(imprimir("11"), OK);
  for (int seq : {1, 2, 3}) {
    EXPECT_EQ(flag(11, seq), "N") << seq;
    EXPECT_EQ(copies(11, seq).size(), 1u) << seq;
  }
  EXPECT_EQ(imprimir("11"), OK);
  for (int seq : {1, 2, 3}) EXPECT_EQ(copies(11, seq).size(), 1u) << seq;
}

TEST_F(ImprimiItens, RawQueueGetsEscPos) {
  item(12, 1, 49, "Bem gelado");
  const fs::path raw = env("DUNA_CUPS_RAW_OUT");
  std::set<fs::path> before;
  for (const auto& e : fs::directory_iterator(raw)) before.insert(e.path());
  start();
  EXPECT_EQ(imprimir("12"), OK);
  EXPECT_EQ(flag(12, 1), "N");
  fs::path capture;
  for (int i = 0; i < 100 && capture.empty(); ++i) {
    for (const auto& e : fs::directory_iterator(raw))
      if (!before.count(e.path()) && e.path().extension() == ".bin") capture = e.path();
    if (capture.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(capture.empty());
  const QByteArray bytes = QByteArray::fromStdString(readAll(capture));
  EXPECT_TRUE(bytes.startsWith("\x1b\x40"));
  EXPECT_TRUE(bytes.endsWith(QByteArray("\x1d\x56\x01", 3)));
  const QImage img = kitchen::decodeEscPosRaster(bytes);
  EXPECT_EQ(img.width(), 568);                            // 71 bytes a row: fits 72 mm of print
  EXPECT_NEAR(img.height(), 403 * 8 * 25.4 / 96, 1.5);  // a ticket with observation
}

TEST_F(ImprimiItens, TwoTablesAtTheSameMomentEachOnItsPrinter) {
  for (int seq = 1; seq <= 3; ++seq) {
    item(21, seq, 42, "mesa21-" + std::to_string(seq));
    item(22, seq, 43, "mesa22-" + std::to_string(seq));
  }
  start();
  const size_t cozinha = jobCount("Cozinha"), bar = jobCount("Bar");
  std::string r21, r22;
  std::thread a([&] { r21 = imprimir("21"); });
  std::thread b([&] { r22 = imprimir("22"); });
  a.join();
  b.join();
  EXPECT_EQ(r21, OK);
  EXPECT_EQ(r22, OK);
  for (int mesa : {21, 22})
    for (int seq = 1; seq <= 3; ++seq) {
      const auto t = copies(mesa, seq);
      ASSERT_EQ(t.size(), 1u);
      EXPECT_NE(t[0].find("mesa" + std::to_string(mesa) + "-" + std::to_string(seq)), std::string::npos) << t[0];
      EXPECT_NE(t[0].find(mesa == 21 ? "000042" : "000043"), std::string::npos);
      EXPECT_EQ(flag(mesa, seq), "N");
    }
  EXPECT_EQ(jobCount("Cozinha"), cozinha + 3);
  EXPECT_EQ(jobCount("Bar"), bar + 3);
}

TEST_F(ImprimiItens, PrintSystemDownEveryItemFailsAndStaysPending) {
  item(5, 1, 42);
  item(5, 2, 43);
  const std::string saved = env("CUPS_SERVER");
  ::setenv("CUPS_SERVER", ("127.0.0.1:" + std::to_string(freePort())).c_str(), 1);
  start();
  ::setenv("CUPS_SERVER", saved.c_str(), 1);
  const std::string reply = base64Decode(imprimir("5"));
  EXPECT_NE(reply.find("CUPS"), std::string::npos) << reply;
  EXPECT_EQ(log().size(), 2u);
  EXPECT_EQ(flag(5, 1), "S");
  EXPECT_EQ(flag(5, 2), "S");
  EXPECT_EQ(request(server->port(), "GET", "/").status, 200);  // still serving
}

TEST_F(ImprimiItens, ADatabaseThatDroppedItsConnectionsStillPrints) {
  item(5, 1, 42);
  start();
  EXPECT_EQ(imprimir("5"), OK);
  // Every attachment of the server program goes, as when the database server restarts.
  exec("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
  item(5, 2, 43, "depois");
  EXPECT_EQ(imprimir("5"), OK);
  EXPECT_EQ(flag(5, 2), "N");
  const auto t = copies(5, 2);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_NE(t[0].find("depois"), std::string::npos);
}

TEST_F(ImprimiItens, ALayoutThatFailsIsLoggedAndTheItemMarked) {
  // A product whose name cannot be read: the ticket's query fails, the selection does not.
  exec("CREATE TABLE PROD_BASE (CODIGO INTEGER NOT NULL PRIMARY KEY, NOME VARCHAR(100), GRUPO INTEGER)");
  exec("INSERT INTO PROD_BASE SELECT CODIGO, NOME, GRUPO FROM ACADPROD");
  exec("INSERT INTO PROD_BASE VALUES (666, 'ilegivel', 1)");
  exec("DROP TABLE ACADPROD");
  exec("CREATE VIEW ACADPROD (CODIGO, NOME, GRUPO) AS SELECT CODIGO, "
       "IIF(CODIGO = 666, CAST(CAST(NOME AS INTEGER) AS VARCHAR(100)), NOME), GRUPO FROM PROD_BASE");
  item(5, 1, 666);
  item(5, 2, 42);
  start();
  EXPECT_EQ(imprimir("5"), OK);
  EXPECT_EQ(flag(5, 1), "N");
  EXPECT_EQ(flag(5, 2), "N");
  EXPECT_EQ(copies(5, 1).size(), 0u);
  EXPECT_EQ(copies(5, 2).size(), 1u);
  const auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].rfind(kFalha, 0), 0u) << entries[0];
  EXPECT_NE(entries[0].find("MESA 05"), std::string::npos) << entries[0];
  EXPECT_EQ(count(server->stderrText(), kBalloon), 0u);
}

TEST_F(ImprimiItens, TwoRequestsAndTwoProgramsOnOneTablePrintEachItemOnce) {
  constexpr int kItems = 10;
  addItems(conn, 31, kItems, 49);  // TERMICA, the raw queue
  addItems(conn, 32, kItems, 49);
  start();
  ServerProcess other(iniFor(database, copiesDir.path(), 3));
  other.start();
  const struct {
    int mesa;
    int secondPort;
  } cases[] = {{31, server->port()}, {32, other.port()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mesa);
    const auto before = ticketsOfTable("Termica", c.mesa, kItems);
    std::string first, second;
    std::thread a([&] { first = imprimir(std::to_string(c.mesa)); });
    std::thread b([&] {
      second = request(c.secondPort, "GET", "/gourmet/imprimiitens?codmesa=" + std::to_string(c.mesa), {}, {}, 60).body;
    });
    a.join();
    b.join();
    EXPECT_EQ(first, OK);
    EXPECT_EQ(second, OK);
    EXPECT_EQ(ticketsOfTable("Termica", c.mesa, kItems, before), std::vector<int>(kItems, 1));
    EXPECT_EQ(flags(conn, c.mesa), std::vector<std::string>(kItems, "N"));
  }
}

TEST_F(ImprimiItens, CopyFolderAndPrintSystemFailuresSayWhy) {
  // A copy folder that cannot be made: the ticket prints, the log tells the system's reason.
  const fs::path notAFolder = copiesDir.path() / "arquivo";
  writeAll(notAFolder, "x");
  item(5, 1, 42);
  start(3, notAFolder);
  EXPECT_EQ(imprimir("5"), OK);
  EXPECT_EQ(flag(5, 1), "N");
  auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("Not a directory"), std::string::npos) << entries[0];
  server->stop();

  // No scheduler listening: the connection's own failure.
  item(5, 2, 42);
  const std::string saved = env("CUPS_SERVER");
  ::setenv("CUPS_SERVER", ("127.0.0.1:" + std::to_string(freePort())).c_str(), 1);
  start();
  ::setenv("CUPS_SERVER", saved.c_str(), 1);
  EXPECT_EQ(base64Decode(imprimir("5")),
            kFalha + "O serviço de impressão (CUPS) não respondeu: Connection refused");
  EXPECT_EQ(flag(5, 2), "S");
}

// The private scheduler stopped with SIGSTOP until the object goes: connections are
// accepted by the system, nothing answers.
class FrozenCups {
 public:
  FrozenCups() : pid_(std::stoi(env("DUNA_CUPS_PID"))) {
    if (run("cat /proc/" + std::to_string(pid_) + "/comm").rfind("cupsd", 0) != 0)
      throw std::runtime_error("DUNA_CUPS_PID is not cupsd");
    ::kill(pid_, SIGSTOP);
  }
  ~FrozenCups() { ::kill(pid_, SIGCONT); }

 private:
  pid_t pid_;
};

// Waits until the queue has at least `n` more tickets of the table.
void waitForTickets(const std::string& queue, int mesa, int items, const std::vector<int>& before, int n) {
  for (int i = 0; i < 3000 && sum(ticketsOfTable(queue, mesa, items, before)) < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(ImprimiItens, AFrozenPrintSystemFailsTheRequestInTimeAndLeavesItemsPending) {
  constexpr int kItems = 15, kEspera = 1;
  addItems(conn, 33, kItems, 49);
  start(kEspera);
  const auto before = ticketsOfTable("Termica", 33, kItems);
  std::string reply;
  std::chrono::steady_clock::time_point frozenAt;
  double seconds = 0;
  {
    std::thread t([&] { reply = imprimir("33"); });
    waitForTickets("Termica", 33, kItems, before, 1);
    {
      FrozenCups frozen;
      frozenAt = std::chrono::steady_clock::now();
      t.join();
      seconds = secondsSince(frozenAt);
    }
  }
  EXPECT_LT(seconds, kEspera + 10);
  const std::string text = base64Decode(reply);
  EXPECT_NE(text.find("O serviço de impressão (CUPS) não respondeu"), std::string::npos) << text;
  // What was not printed stays pending; the printed items are marked.
  const auto marks = flags(conn, 33);
  const auto printed = ticketsOfTable("Termica", 33, kItems, before);
  int pending = 0;
  for (int i = 0; i < kItems; ++i) {
    if (marks[i] == "N") {
      EXPECT_EQ(printed[i], 1) << i + 1;
    }
    pending += marks[i] == "S";
  }
  EXPECT_GT(pending, 0);
  // Back: the next request prints the rest; at most the item in flight comes out twice.
  EXPECT_EQ(imprimir("33"), OK);
  EXPECT_EQ(flags(conn, 33), std::vector<std::string>(kItems, "N"));
  const auto after = ticketsOfTable("Termica", 33, kItems, before);
  for (int i = 0; i < kItems; ++i) EXPECT_GE(after[i], 1) << i + 1;
  EXPECT_LE(sum(after), kItems + 1);
}

TEST(ImprimiItensFirebird, FirebirdStoppedMidRequestRepeatsAtMostTheItemInFlight) {
  constexpr int kItems = 40;
  PrivateFirebird fb;
  TestDatabase database(fb.server(), true);
  TempDir copies;
  {
    db::Connection conn([&](db::ConnectionSettings& s) { s = database.settings(); });
    fillCatalog(conn);
    addItems(conn, 34, kItems, 49);
  }
  ServerProcess server(iniFor(database, copies.path(), 3));
  server.start();
  auto imprimir = [&] { return request(server.port(), "GET", "/gourmet/imprimiitens?codmesa=34", {}, {}, 60).body; };
  const auto before = ticketsOfTable("Termica", 34, kItems);
  std::string reply;
  std::thread t([&] { reply = imprimir(); });
  waitForTickets("Termica", 34, kItems, before, 2);
  fb.run("pause");
  const auto stoppedAt = std::chrono::steady_clock::now();
  t.join();
  EXPECT_LT(secondsSince(stoppedAt), 3 + 10);
  EXPECT_NE(reply, OK);  // it was stopped before the request ended
  EXPECT_NE(base64Decode(reply).find("Falha \"Imprimir Itens\""), std::string::npos) << reply;

  const double stoppedTook = secondsSince(stoppedAt);
  fb.run("resume");
  const auto resumedAt = std::chrono::steady_clock::now();
  const std::string again = imprimir();
  EXPECT_EQ(again, OK) << (again == OK ? "" : base64Decode(again));
  std::printf("[ figures  ] Firebird stopped: the request ended %.2f s later; the next took %.2f s\n", stoppedTook,
              secondsSince(resumedAt));
  const auto printed = ticketsOfTable("Termica", 34, kItems, before);
  for (int i = 0; i < kItems; ++i) EXPECT_GE(printed[i], 1) << i + 1;
  EXPECT_LE(sum(printed), kItems + 1);
  db::Connection conn([&](db::ConnectionSettings& s) { s = database.settings(); });
  EXPECT_EQ(flags(conn, 34), std::vector<std::string>(kItems, "N"));
  server.stop();
}

// Thermal printers behind raw queues (Chapa, Copa: test ESC/POS printers whose status
// the test sets) are asked before and after each ticket.
namespace {

size_t captures(const char* folder) { return printerCaptures(env(folder)).size(); }
// The captures of a printer once it has kept at least `n` (a job's bytes are kept when
// its connection ends).
size_t capturesAtLeast(const char* folder, size_t n) {
  for (int i = 0; i < 50 && captures(folder) < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return captures(folder);
}
const std::string kStatusIni = "EsperaStatusMs=300\r\n";

}  // namespace

TEST_F(ImprimiItens, ThermalPrinterStatusDecidesWhetherTheTicketCounts) {
  const std::string after = "A impressora \"Chapa\" recebeu o ticket, mas depois respondeu: ";
  struct Case {
    const char* state;
    std::string failure;  // empty: prints and is marked
    size_t tickets;       // tickets that came out
    std::string warning;  // what the printer said after its ticket, for the next one
  } cases[] = {
      {"online", "", 1, ""},
      {"paper_end", "A impressora \"Chapa\" não pode imprimir: sem papel", 0, ""},
      {"cover_open", "A impressora \"Chapa\" não pode imprimir: tampa aberta", 0, ""},
      {"error", "A impressora \"Chapa\" não pode imprimir: erro na guilhotina", 0, ""},
      {"silent", "A impressora \"Chapa\" não pode imprimir: desligada ou fora da rede (127.0.0.1:", 0, ""},
      // The ticket is out: what the printer says afterwards warns, it never reprints.
      {"online then silent", "", 1, after + "desligada ou fora da rede (127.0.0.1:"},
      {"online then paper_end", "", 1,
       after + "sem papel; o próximo ticket não sairá nela até que seja atendida"},
  };
  int mesa = 30;
  for (size_t i = 0; i < std::size(cases); ++i) item(++mesa, 1, 52);
  start(3, {}, kStatusIni);
  // The start report names each raw printer and what it says.
  std::string err;
  for (int i = 0; i < 100 && err.find("printer Copa") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    err = server->stderrText();
  }
  EXPECT_NE(err.find("SrvDunaPedido: printer Chapa (socket://127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find("): pronta"), std::string::npos) << err;

  mesa = 30;
  size_t logged = 0;
  for (const auto& c : cases) {
    ++mesa;
    setPrinterState(env("DUNA_CUPS_CHAPA_OUT"), c.state);
    const size_t before = captures("DUNA_CUPS_CHAPA_OUT");
    const std::string reply = imprimir(std::to_string(mesa));
    EXPECT_EQ(capturesAtLeast("DUNA_CUPS_CHAPA_OUT", before + c.tickets), before + c.tickets) << c.state;
    if (c.failure.empty()) {
      EXPECT_EQ(reply, OK) << c.state;
      EXPECT_EQ(flag(mesa, 1), "N") << c.state;
      if (c.warning.empty()) continue;
      // A warning in the log and a warning balloon, no failure.
      const auto entries = log();
      ASSERT_EQ(entries.size(), ++logged) << c.state;
      EXPECT_EQ(entries.back().rfind("Aviso \"Imprimir Itens\"\r\n" + c.warning, 0), 0u) << entries.back();
      EXPECT_EQ(count(server->stderrText(), "[balloon warning] Impressora precisa de atenção: " + entries.back()), 1u)
          << c.state << "\n" << server->stderrText();
      continue;
    }
    // Reported as every failed item is, and left pending.
    const std::string text = base64Decode(reply);
    EXPECT_EQ(text.rfind(kFalha + c.failure, 0), 0u) << c.state << ": " << text;
    EXPECT_EQ(flag(mesa, 1), "S") << c.state;
    const auto entries = log();
    ASSERT_EQ(entries.size(), ++logged) << c.state;
    EXPECT_EQ(entries.back(), text);
    EXPECT_EQ(count(server->stderrText(), kBalloon + text), 1u) << c.state;
  }
  // A printer that said it could not print is not trusted until it says it can: mended,
  // the pending items (tables 32 to 35) print once each, the others are not printed again.
  setPrinterState(env("DUNA_CUPS_CHAPA_OUT"), "online");
  const size_t before = captures("DUNA_CUPS_CHAPA_OUT");
  for (int m = 32; m <= mesa; ++m) {
    EXPECT_EQ(imprimir(std::to_string(m)), OK) << m;
    EXPECT_EQ(flag(m, 1), "N") << m;
  }
  EXPECT_EQ(capturesAtLeast("DUNA_CUPS_CHAPA_OUT", before + 4), before + 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(captures("DUNA_CUPS_CHAPA_OUT"), before + 4);
}

TEST_F(ImprimiItens, PaperNearEndPrintsAndWarnsOncePerPrinter) {
  for (int seq = 1; seq <= 3; ++seq) item(40, seq, 52);
  item(41, 1, 52);
  start(3, {}, kStatusIni);
  setPrinterState(env("DUNA_CUPS_CHAPA_OUT"), "near_end");
  const size_t before = captures("DUNA_CUPS_CHAPA_OUT");
  EXPECT_EQ(imprimir("40"), OK);
  EXPECT_EQ(imprimir("41"), OK);
  EXPECT_EQ(capturesAtLeast("DUNA_CUPS_CHAPA_OUT", before + 4), before + 4);
  for (int seq = 1; seq <= 3; ++seq) EXPECT_EQ(flag(40, seq), "N");
  const std::string warning = "A impressora \"Chapa\" está com pouco papel: troque a bobina";
  const auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find(warning), std::string::npos) << entries[0];
  EXPECT_EQ(entries[0], "Aviso \"Imprimir Itens\"\r\n" + warning);
  EXPECT_EQ(count(server->stderrText(), "[balloon warning] Impressora com pouco papel: " + entries[0]), 1u)
      << server->stderrText();
  EXPECT_EQ(count(server->stderrText(), "[balloon warning]"), 1u) << server->stderrText();
}

TEST_F(ImprimiItens, BackupPrinterTakesTheTicketOnce) {
  item(50, 1, 52);  // Chapa: out of paper
  item(50, 2, 46);  // Falha: the job aborts
  item(50, 3, 53);  // Copa itself: prints there
  start(3, {}, kStatusIni + "Reserva.Chapa=Copa\r\nReserva.falha=copa\r\nReserva.Copa=Termica\r\n");
  setPrinterState(env("DUNA_CUPS_CHAPA_OUT"), "paper_end");
  const size_t chapa = captures("DUNA_CUPS_CHAPA_OUT"), copa = captures("DUNA_CUPS_COPA_OUT");
  const std::string reply = base64Decode(imprimir("50"));
  for (int seq : {1, 2, 3}) EXPECT_EQ(flag(50, seq), "N") << seq;  // marked: the backup printed them
  EXPECT_EQ(capturesAtLeast("DUNA_CUPS_COPA_OUT", copa + 3), copa + 3);
  EXPECT_EQ(captures("DUNA_CUPS_CHAPA_OUT"), chapa);
  const std::vector<std::string> expected = {
      kFalha + "A impressora \"Chapa\" não pode imprimir: sem papel\r\nO ticket saiu na impressora reserva \"Copa\"",
      kFalha + "O trabalho "};
  const auto entries = log();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], expected[0]);
  EXPECT_EQ(entries[1].rfind(expected[1], 0), 0u) << entries[1];
  EXPECT_NE(entries[1].find("abortado"), std::string::npos) << entries[1];
  EXPECT_NE(entries[1].find("\r\nO ticket saiu na impressora reserva \"Copa\""), std::string::npos) << entries[1];
  EXPECT_EQ(reply, entries[1]);
  for (const auto& e : entries) EXPECT_EQ(count(server->stderrText(), kBalloon + e.substr(0, 60)), 1u) << e;
  // Tickets that came out on the backup count as printed, not as failed.
  const std::string metrics = request(server->port(), "GET", "/metrics/", {}, {}, 10).body;
  EXPECT_NE(metrics.find("\nsrvdunapedido_tickets_printed_total 3\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\nsrvdunapedido_tickets_failed_total 0\n"), std::string::npos) << metrics;
}

TEST_F(ImprimiItens, BackupThatAlsoFailsLeavesTheItemPending) {
  item(51, 1, 52);
  start(3, {}, kStatusIni + "Reserva.Chapa=Copa\r\nReserva.Copa=Termica\r\n");
  setPrinterState(env("DUNA_CUPS_CHAPA_OUT"), "paper_end");
  setPrinterState(env("DUNA_CUPS_COPA_OUT"), "cover_open");
  const size_t chapa = captures("DUNA_CUPS_CHAPA_OUT"), copa = captures("DUNA_CUPS_COPA_OUT"),
               termica = captures("DUNA_CUPS_RAW_OUT");
  const std::string reply = base64Decode(imprimir("51"));
  EXPECT_EQ(reply, kFalha + "A impressora \"Chapa\" não pode imprimir: sem papel\r\n"
                            "A impressora reserva \"Copa\" também falhou: A impressora \"Copa\" não pode imprimir: "
                            "tampa aberta");
  EXPECT_EQ(flag(51, 1), "S");
  // No chain: the backup's own backup (Termica) is not tried.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(captures("DUNA_CUPS_CHAPA_OUT"), chapa);
  EXPECT_EQ(captures("DUNA_CUPS_COPA_OUT"), copa);
  EXPECT_EQ(captures("DUNA_CUPS_RAW_OUT"), termica);
  EXPECT_EQ(log(), std::vector<std::string>{reply});
}

// A group of its own whose printer is `queue`: product `prod` is in group `group`.
namespace {
void groupFor(db::Connection& conn, int group, const std::string& queue, int prod) {
  conn.execute("INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (:C, 'G', :I)", {{"C", group}, {"I", queue}});
  conn.execute("INSERT INTO ACADPROD (CODIGO, NOME, GRUPO) VALUES (:P, :N, :G)",
               {{"P", prod}, {"N", "Produto " + std::to_string(prod)}, {"G", group}});
}
size_t capturesOf(const FakeEscPosPrinter& p, size_t atLeast = 0) {
  for (int i = 0; i < 500 && printerCaptures(p.folder()).size() < atLeast; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return printerCaptures(p.folder()).size();
}
std::string metric(int port, const std::string& name) {
  const std::string text = request(port, "GET", "/metrics/", {}, {}, 10).body;
  const size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return "missing";
  const size_t from = at + name.size() + 2;
  return text.substr(from, text.find('\n', from) - from);
}
}  // namespace

// A thermal printer that takes one connection at a time is still printing when Espera
// ends, and answers no status until it is done: busy, not stopped. Its tickets count as
// printed once (CUPS delivers them), the backup is not tried, and later requests for
// the table print nothing again.
TEST_F(ImprimiItens, ABusyPrinterPrintsEachTicketOnceWithOrWithoutABackup) {
  FakeEscPosPrinter busy;
  RawQueue queue("Ocupada", busy.port());
  groupFor(conn, 13, "Ocupada", 70);
  const struct {
    const char* name;
    std::string ini;
  } cases[] = {{"no backup", ""}, {"backup", "Reserva.Ocupada=Copa\r\n"}};
  int mesa = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++mesa;
    busy.set("online one_at_a_time print_ms=1500");
    item(mesa, 1, 70);
    item(mesa, 2, 70);
    start(1, {}, kStatusIni + c.ini);
    const size_t before = capturesOf(busy);
    const auto ocupada = ticketsOfTable("Ocupada", mesa, 2), copa = ticketsOfTable("Copa", mesa, 2);
    auto idle = [] {
      for (int i = 0; i < 500 && jobCount("Ocupada", CUPS_WHICHJOBS_ACTIVE) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return jobCount("Ocupada", CUPS_WHICHJOBS_ACTIVE) == 0;
    };
    double took[3];
    for (int r = 0; r < 3; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      const std::string reply = imprimir(std::to_string(mesa));
      took[r] = secondsSince(t0);
      EXPECT_EQ(reply, OK) << "request " << r + 1 << ": " << (reply == OK ? "" : base64Decode(reply));
      EXPECT_EQ(flags(conn, mesa), std::vector<std::string>(2, "N")) << "request " << r + 1;
      // The next request comes once the printer is done (and answers again).
      EXPECT_TRUE(idle()) << "request " << r + 1;
    }
    // Each ticket came out once, on its own printer; none on the backup.
    const auto printed = ticketsOfTable("Ocupada", mesa, 2, ocupada);
    EXPECT_EQ(printed, std::vector<int>({1, 1}));
    EXPECT_EQ(ticketsOfTable("Copa", mesa, 2, copa), std::vector<int>({0, 0}));
    EXPECT_EQ(capturesOf(busy, before + 2), before + 2);
    EXPECT_TRUE(log().empty()) << log().front();
    EXPECT_EQ(metric(server->port(), "srvdunapedido_tickets_printed_total"), "2");
    EXPECT_EQ(metric(server->port(), "srvdunapedido_tickets_failed_total"), "0");
    std::printf("[ figures  ] busy printer, %s: requests took %.2f s, %.2f s, %.2f s; tickets of items 1 and 2: "
                "%d, %d; on the backup: %d\n",
                c.name, took[0], took[1], took[2], printed[0], printed[1],
                sum(ticketsOfTable("Copa", mesa, 2, copa)));
    server->stop();
  }
}

// Every wait of a request draws from one time budget (Espera plus a margin), and a
// printer that answered slowly or not at all is remembered by host and port for the
// rest of the request: a slow printer costs one slow answer, ten queues on one silent
// printer one time limit.
TEST_F(ImprimiItens, ARequestWaitsAboutEsperaWhateverItsPrinters) {
  constexpr int kEspera = 3, kStatusLimitMs = 2000;
  FakeEscPosPrinter slow, silent;
  slow.set("online status_ms=1700");
  silent.set("silent");
  RawQueue lenta("Lenta", slow.port());
  groupFor(conn, 14, "Lenta", 71);
  addItems(conn, 70, 8, 71);
  std::vector<std::unique_ptr<RawQueue>> mudas;
  for (int i = 1; i <= 10; ++i) {
    mudas.push_back(std::make_unique<RawQueue>("Muda" + std::to_string(i), silent.port()));
    groupFor(conn, 14 + i, "Muda" + std::to_string(i), 71 + i);
    item(71, i, 71 + i);
  }
  start(kEspera);  // EsperaStatusMs: 2000 (default)

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(imprimir("70"), OK);
  const double slowTook = secondsSince(t0);
  EXPECT_EQ(flags(conn, 70), std::vector<std::string>(8, "N"));
  EXPECT_EQ(capturesOf(slow, 8), 8u);
  EXPECT_LT(slowTook, kEspera + 3 + 2);  // Espera, the margin, and some room for a loaded machine

  t0 = std::chrono::steady_clock::now();
  const std::string text = base64Decode(imprimir("71"));
  const double silentTook = secondsSince(t0);
  EXPECT_EQ(text.rfind(kFalha + "A impressora \"Muda10\" não pode imprimir: desligada ou fora da rede (127.0.0.1:" +
                           std::to_string(silent.port()),
                       0),
            0u)
      << text;
  EXPECT_EQ(flags(conn, 71), std::vector<std::string>(10, "S"));
  EXPECT_EQ(log().size(), 10u);
  EXPECT_EQ(capturesOf(silent), 0u);
  EXPECT_LT(silentTook, 2 * kStatusLimitMs / 1000.0);  // one limit, not ten
  std::printf("[ figures  ] 8 items on a printer answering status in 1.7 s, Espera=%d: %.2f s; "
              "10 queues on one silent printer: %.2f s\n",
              kEspera, slowTook, silentTook);
}
