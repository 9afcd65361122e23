// The manager's page through the real server program over HTTP, against a Firebird
// database seeded with known orders and screen times: every figure of its JSON, the
// hours and days as the database counts them, a range with no data, the log's notes,
// the credentials and the methods, and the metrics beside it.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>

#include "base/base64.h"
#include "db/connection.h"
#include "orders/order_record.h"
#include "screens/screen_store.h"
#include "support/error_log_entries.h"
#include "support/fake_escpos_printer.h"
#include "support/firebird_test_db.h"
#include "support/http_client.h"
#include "support/order_batch.h"
#include "support/server_process.h"
#include "screens/sse_client.h"

using namespace duna;
using namespace duna::test;
namespace json = boost::json;

namespace {

const std::string kAuthHeader = "Authorization: Basic " + base64Encode("gerente:segredo");

std::string iniFor(const TestDatabase& db, int port) {
  const auto& s = db.server();
  return "[SERVER]\r\nPorta=" + std::to_string(port) + "\r\nUsuario=gerente\r\nSenha=segredo\r\n[DUNA1]\r\nDatabase=" +
         db.location() + "\r\nUsuario=" + s.user + "\r\nSenha=" + s.password +
         "\r\n[TELAS]\r\nChapa=\r\nForno=\r\nAlertaMinutos=10\r\n";
}

HttpReply get(int port, const std::string& path) { return request(port, "GET", path, {kAuthHeader}); }

// The reply's JSON, read by a strict parser (no comments, no trailing commas).
json::object jsonOf(const HttpReply& r) {
  json::parse_options strict;
  return json::parse(r.body, {}, strict).as_object();
}

// The nearest-rank percentile: the smallest value with at least p % of them at or below.
double percentile(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()) - 1e-9));
  return v.at(std::max<size_t>(rank, 1) - 1);
}

std::string day(db::Connection& conn, int offset) {
  const auto r = conn.query("SELECT CAST(CURRENT_DATE + " + std::to_string(offset) + " AS VARCHAR(10)) FROM RDB$DATABASE");
  return r.rows.at(0).at(0).asString();
}

class Panel : public ::testing::Test {
 protected:
  void SetUp() override {
    screens::ensureTables(conn);
    conn.execute(orders::kRecordCreate);
    D = day(conn, -3);
  }
  // An order of that day with `items` items, and its record of arrival when `at` is given.
  void order(int code, const std::string& date, int items, const std::string& at = {}) {
    conn.execute("INSERT INTO OSPEDIDO (CODIGO, VENDEDOR, DATA_OSPEDIDO, VLR_LIQUIDO) VALUES (:C, 4, CAST(:D AS DATE), 10)",
                 {{"C", code}, {"D", date}});
    for (int i = 1; i <= items; ++i)
      conn.execute("INSERT INTO OSPEITEM (CODIGO_OSPEDIDO, SEQ_PRODUTO, COD_PRODUTO, QUANTIDADE) VALUES (:C, :S, 1, 2)",
                   {{"C", code}, {"S", i}});
    if (!at.empty())
      conn.execute("INSERT INTO SRVDUNA_PEDIDO_RECEBIDO (ASSINATURA, CODIGO_ANTIGO, CODIGO_NOVO, RECEBIDO_EM) "
                   "VALUES (:A, :C, :C, CAST(:T AS TIMESTAMP))",
                   {{"A", "seed" + std::to_string(code)}, {"C", code}, {"T", at}});
  }
  // A screen item sent at `sent` and made ready `seconds` later (never, when negative).
  void screenItem(const std::string& screen, int64_t card, const std::string& product, const std::string& sent,
                  double seconds) {
    conn.execute(
        "INSERT INTO DUNA_TELA_ITEM (ID, TELA, CARTAO, COD_MESA, SEQ_ITEM, PRODUTO, QUANTIDADE, OBS, ENVIADO, PRONTO) "
        "VALUES (NEXT VALUE FOR DUNA_TELA_ID, :T, :C, 5, 1, :P, 1, '', CAST(:E AS TIMESTAMP), "
        "CASE WHEN CAST(:MS AS BIGINT) < 0 THEN NULL ELSE DATEADD(MILLISECOND, CAST(:MS AS BIGINT), CAST(:E AS TIMESTAMP)) END)",
        {{"T", screen}, {"C", card}, {"P", product}, {"E", sent}, {"MS", static_cast<int64_t>(std::llround(seconds * 1000))}});
    if (seconds >= 0) times[screen][sent.substr(11, 2)].push_back(seconds);
  }

  // Orders, items to print and screen times of day D and of the days around it.
  void seed() {
    // Orders of day D, at the edges of its hours and of the day.
    order(1, D, 2, D + " 10:59:59.999");
    order(2, D, 1, D + " 11:00:00.000");
    order(3, D, 3, D + " 11:30:00");
    order(4, D, 1, D + " 00:00:00.000");
    order(5, D, 1, D + " 23:59:59.999");
    order(6, D, 2);  // stored by another program: no hour
    const std::string before = day(conn, -4), after = day(conn, -2), weekEarlier = day(conn, -10);
    order(7, before, 1, before + " 23:59:59.999");
    order(8, after, 1, after + " 00:00:00.000");
    order(9, weekEarlier, 1, weekEarlier + " 10:15:00");
    order(10, weekEarlier, 4, weekEarlier + " 10:45:00");
    // Items still to print.
    for (auto [mesa, seq, imprimir] : {std::tuple{5, 1, "S"}, {5, 2, "S"}, {7, 1, "S"}, {7, 2, "N"}})
      conn.execute("INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD, QUANTIDADE, IMPRIMIR) VALUES (:M, :S, 1, 1, :I)",
                   {{"M", mesa}, {"S", seq}, {"I", std::string(imprimir)}});
    // Screen times: day D, the seven days before it, and one day just outside them.
    int64_t card = 100;
    for (auto [sec, product] : std::vector<std::pair<double, const char*>>{
             {60, "Batata"}, {125, "Batata"}, {180, "Batata"}, {240, "Picanha"}, {610, "Picanha"}})
    {
      ++card;
      screenItem("Chapa", card, product, D + " 12:0" + std::to_string(card % 10) + ":00", sec);
    }
    screenItem("Chapa", ++card, "Batata", D + " 12:59:59.999", 42);
    screenItem("Chapa", 300, "Batata", D + " 13:10:00", 30);  // one card of two items
    screenItem("Chapa", 300, "Batata", D + " 13:10:00", 95);
    screenItem("Chapa", 301, "Ovo", D + " 14:00:00", -1);  // still open
    screenItem("Forno", 400, "Pizza", D + " 12:00:00", 300);
    screenItem("Forno", 401, "Pizza", D + " 12:30:00", 900);
    todayTimes = times;
    times.clear();
    screenItem("Chapa", 500, "Batata", day(conn, -4) + " 12:10:00", 100);
    screenItem("Chapa", 501, "Batata", day(conn, -6) + " 12:20:00", 200);
    screenItem("Chapa", 502, "Batata", day(conn, -10) + " 12:30:00", 400);
    weekTimes = times;
    screenItem("Chapa", 503, "Batata", day(conn, -11) + " 12:00:00", 5000);  // eight days before D
  }
  std::map<std::string, std::map<std::string, std::vector<double>>> todayTimes, weekTimes;

  TestDatabase database;
  db::Connection conn{[this](db::ConnectionSettings& s) { s = database.settings(); }};
  std::string D;
  std::map<std::string, std::map<std::string, std::vector<double>>> times;  // screen -> "HH" -> seconds
};

}  // namespace

TEST_F(Panel, FiguresOfTheSeededDaysAsTheDatabaseCountsThem) {
  seed();
  const std::string before = day(conn, -4), weekEarlier = day(conn, -10);
  // The server in another time zone than the database's: hours and days are the database's.
  setenv("TZ", "Asia/Tokyo", 1);
  const int port = freePort();
  ServerProcess server(iniFor(database, port), port);
  server.start();
  unsetenv("TZ");

  auto r = get(port, "/painel/dados/?de=" + D + "&ate=" + D);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  const json::object all = jsonOf(r);
  for (const char* key : {"periodo", "agora", "servidor", "pedidos", "impressao", "estacoes", "servidor_local"})
    EXPECT_TRUE(all.contains(key)) << key;
  EXPECT_EQ(all.at("periodo").at("de").as_string(), D);
  EXPECT_EQ(all.at("periodo").at("dias").as_int64(), 1);

  const auto& p = all.at("pedidos").as_object();
  EXPECT_EQ(p.at("fonte").as_string(), "banco");
  EXPECT_EQ(p.at("pedidos").as_int64(), 6);
  EXPECT_EQ(p.at("itens").as_int64(), 10);
  EXPECT_EQ(p.at("com_hora").as_int64(), 5);
  const auto& hours = p.at("por_hora").as_array();
  ASSERT_EQ(hours.size(), 24u);
  std::map<int64_t, int64_t> expected{{0, 1}, {10, 1}, {11, 2}, {23, 1}}, expectedItems{{0, 1}, {10, 2}, {11, 4}, {23, 1}};
  for (const auto& h : hours) {
    const int64_t hour = h.at("hora").as_int64();
    EXPECT_EQ(h.at("pedidos").as_int64(), expected[hour]) << "hour " << hour;
    EXPECT_EQ(h.at("itens").as_int64(), expectedItems[hour]) << "hour " << hour;
    EXPECT_EQ(h.at("comparacao_pedidos").as_int64(), hour == 10 ? 2 : 0) << "hour " << hour;
    EXPECT_EQ(h.at("comparacao_itens").as_int64(), hour == 10 ? 5 : 0) << "hour " << hour;
  }
  EXPECT_EQ(p.at("comparacao").at("de").as_string(), weekEarlier);
  const auto& last = p.at("ultimos").as_array();
  ASSERT_EQ(last.size(), 5u);
  EXPECT_EQ(last[0].at("codigo").as_int64(), 5);  // the latest first
  EXPECT_EQ(last[0].at("recebido_em").as_string(), D + "T23:59:59.999");

  const auto& printing = all.at("impressao").as_object();
  EXPECT_EQ(printing.at("impressoras").at("fonte").as_string(), "processo");
  EXPECT_EQ(printing.at("pendentes").at("itens").as_int64(), 3);
  EXPECT_EQ(json::serialize(printing.at("pendentes").at("mesas")), R"([{"mesa":5,"itens":2},{"mesa":7,"itens":1}])");

  const auto& st = all.at("estacoes").as_object();
  EXPECT_EQ(st.at("alerta_minutos").as_int64(), 10);
  const auto& screensOut = st.at("telas").as_array();
  ASSERT_EQ(screensOut.size(), 2u);
  for (const auto& s : screensOut) {
    const std::string name(s.at("tela").as_string());
    std::vector<double> every;
    for (const auto& [hh, v] : todayTimes.at(name)) every.insert(every.end(), v.begin(), v.end());
    EXPECT_EQ(s.at("prontos").as_int64(), static_cast<int64_t>(every.size())) << name;
    EXPECT_DOUBLE_EQ(s.at("mediana_seg").to_number<double>(), percentile(every, 50)) << name;
    EXPECT_DOUBLE_EQ(s.at("p90_seg").to_number<double>(), percentile(every, 90)) << name;
    for (const auto& h : s.at("por_hora").as_array()) {
      char hh[3];
      std::snprintf(hh, sizeof hh, "%02d", static_cast<int>(h.at("hora").as_int64()));
      const auto& mine = todayTimes.at(name);
      if (mine.count(hh)) {
        EXPECT_EQ(h.at("itens").as_int64(), static_cast<int64_t>(mine.at(hh).size())) << name << " " << hh;
        EXPECT_DOUBLE_EQ(h.at("mediana_seg").to_number<double>(), percentile(mine.at(hh), 50)) << name << " " << hh;
        EXPECT_DOUBLE_EQ(h.at("p90_seg").to_number<double>(), percentile(mine.at(hh), 90)) << name << " " << hh;
      } else {
        EXPECT_TRUE(h.at("mediana_seg").is_null()) << name << " " << hh;
      }
      const auto week = weekTimes.count(name) ? weekTimes.at(name) : std::map<std::string, std::vector<double>>{};
      if (week.count(hh)) {
        EXPECT_DOUBLE_EQ(h.at("comparacao_mediana_seg").to_number<double>(), percentile(week.at(hh), 50)) << name << " " << hh;
        EXPECT_DOUBLE_EQ(h.at("comparacao_p90_seg").to_number<double>(), percentile(week.at(hh), 90)) << name << " " << hh;
      } else {
        EXPECT_TRUE(h.at("comparacao_mediana_seg").is_null()) << name << " " << hh;
      }
    }
  }
  // Open cards now, whatever the days; late cards of the days (past 10 minutes).
  EXPECT_EQ(screensOut[0].at("tela").as_string(), "Chapa");
  EXPECT_EQ(screensOut[0].at("cartoes_abertos").as_int64(), 1);
  EXPECT_GT(screensOut[0].at("mais_antigo_seg").to_number<double>(), 2 * 86400.0);
  EXPECT_EQ(screensOut[0].at("cartoes_atrasados").as_int64(), 2);  // 610 s, and the open one
  EXPECT_EQ(screensOut[1].at("cartoes_abertos").as_int64(), 0);
  EXPECT_EQ(screensOut[1].at("cartoes_atrasados").as_int64(), 1);
  EXPECT_EQ(st.at("atrasados").at("total").as_int64(), 3);
  const auto& slow = st.at("mais_lentos").as_array();
  ASSERT_EQ(slow.size(), 3u);
  EXPECT_EQ(slow[0].at("produto").as_string(), "Pizza");
  EXPECT_DOUBLE_EQ(slow[0].at("mediana_seg").to_number<double>(), percentile({300, 900}, 50));
  EXPECT_EQ(slow[1].at("produto").as_string(), "Picanha");
  EXPECT_DOUBLE_EQ(slow[1].at("maximo_seg").to_number<double>(), 610);
  EXPECT_EQ(slow[2].at("produto").as_string(), "Batata");
  EXPECT_DOUBLE_EQ(slow[2].at("mediana_seg").to_number<double>(), percentile({60, 125, 180, 42, 30, 95}, 50));

  // Two days: the order of 23:59:59.999 the day before joins hour 23.
  const json::object two = jsonOf(get(port, "/painel/dados/?de=" + before + "&ate=" + D));
  EXPECT_EQ(two.at("pedidos").at("pedidos").as_int64(), 7);
  EXPECT_EQ(two.at("pedidos").at("por_hora").at(23).at("pedidos").as_int64(), 2);

  // A range with no data: every figure there, and zero or null.
  const json::object none = jsonOf(get(port, "/painel/dados/?de=" + day(conn, -40) + "&ate=" + day(conn, -39)));
  EXPECT_EQ(none.at("pedidos").at("pedidos").as_int64(), 0);
  EXPECT_EQ(none.at("pedidos").at("ultimos").as_array().size(), 0u);
  EXPECT_EQ(none.at("estacoes").at("telas").at(0).at("prontos").as_int64(), 0);
  EXPECT_TRUE(none.at("estacoes").at("telas").at(0).at("mediana_seg").is_null());
  EXPECT_EQ(none.at("estacoes").at("mais_lentos").as_array().size(), 0u);
  EXPECT_EQ(none.at("estacoes").at("atrasados").at("total").as_int64(), 0);

  // Without days: the database's today.
  EXPECT_EQ(jsonOf(get(port, "/painel/dados/")).at("periodo").at("de").as_string(), day(conn, 0));

  // Wrong days.
  for (const std::string& q : std::vector<std::string>{"de=2027-02-30", "de=ontem", "de=" + D + "&ate=" + before, "de=2020-01-01&ate=2027-01-01"}) {
    r = get(port, "/painel/dados/?" + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_TRUE(jsonOf(r).contains("erro")) << r.body;
  }
}

TEST_F(Panel, OrdersSentAgainAndFailedBatchesFromTheLogAndTheServersOwnFigures) {
  const int port = freePort();
  ServerProcess server(iniFor(database, port), port);
  server.start();
  // One order twice (the second is recognised), a batch that cannot be read, a pooler call.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(request(port, "POST", "/forcavendas/postpedido",
                                                {kAuthHeader, "Content-Type: multipart/form-data; boundary=hh0"},
                                                handheldBatchBody("hh0", 77, 1, 3)).status, 200);
  ASSERT_EQ(request(port, "POST", "/forcavendas/postpedido", {kAuthHeader, "Content-Type: application/x-www-form-urlencoded"},
                    "pedidos=nada&itens=nada").status, 200);
  ASSERT_EQ(get(port, "/GetPoolerList").status, 200);

  const json::object all = jsonOf(get(port, "/painel/dados/"));
  const auto& p = all.at("pedidos").as_object();
  EXPECT_EQ(p.at("pedidos").as_int64(), 1);
  EXPECT_EQ(p.at("itens").as_int64(), 3);
  const auto hour = conn.query("SELECT EXTRACT(HOUR FROM RECEBIDO_EM) FROM SRVDUNA_PEDIDO_RECEBIDO").rows.at(0).at(0).asInt64();
  EXPECT_EQ(p.at("por_hora").at(static_cast<size_t>(hour)).at("pedidos").as_int64(), 1);

  std::string resent, failed;
  for (const auto& e : errorLogEntries(server.dir() / "SRVERRO")) {
    if (e.rfind("Aviso \"PostPedido\"\r\n", 0) == 0) resent = e.substr(20);
    if (e.rfind("Falha \"PostPedido\"\r\n", 0) == 0) failed = e.substr(20);
  }
  ASSERT_FALSE(resent.empty());
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(p.at("repetidos").at("fonte").as_string(), "log");
  EXPECT_EQ(p.at("repetidos").at("total").as_int64(), 1);
  EXPECT_EQ(p.at("repetidos").at("ultimos").at(0).at("texto").as_string(), resent);
  EXPECT_EQ(p.at("lotes_com_falha").at("total").as_int64(), 1);
  EXPECT_EQ(p.at("lotes_com_falha").at("ultimos").at(0).at("motivo").as_string(), failed);

  const auto& s = all.at("servidor_local").as_object();
  EXPECT_EQ(s.at("fonte").as_string(), "processo");
  EXPECT_EQ(s.at("tempo_resposta").at("pedidos").at("respostas").as_int64(), 3);
  EXPECT_GT(s.at("tempo_resposta").at("pedidos").at("p95_ms").to_number<double>(), 0);
  EXPECT_EQ(s.at("tempo_resposta").at("pooler").at("respostas").as_int64(), 1);
  uint64_t requests = 0;
  for (const auto& m : s.at("requisicoes_por_minuto").as_array()) requests += m.at("requisicoes").as_int64();
  EXPECT_GE(requests, 4u);
  EXPECT_EQ(s.at("banco").at("ok").as_bool(), true);
  EXPECT_FALSE(s.at("versao").as_string().empty());
  EXPECT_GE(s.at("ativo_seg").as_int64(), 0);
}

TEST_F(Panel, PathsCredentialsMethodsAndMetrics) {
  const int port = freePort();
  ServerProcess server(iniFor(database, port), port);
  server.start();
  for (const char* path : {"/painel/", "/painel/dados/", "/painel/eventos/"})
    EXPECT_EQ(request(port, "GET", path).status, 401) << path;
  // Nothing there changes state: other methods are refused; from a page of another
  // origin before anything, like the other pages' paths.
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    auto r = request(port, method, "/painel/dados/", {kAuthHeader});
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.header("Allow"), "GET, HEAD");
    EXPECT_EQ(request(port, method, "/painel/dados/", {kAuthHeader, "Origin: http://outro.example"}).status, 403) << method;
  }
  auto r = get(port, "/painel/dados/");  // read by its own page only
  EXPECT_FALSE(r.hasHeader("Access-Control-Allow-Origin"));
  r = request(port, "GET", "/painel/dados/", {kAuthHeader, "Origin: http://outro.example"});
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.hasHeader("Access-Control-Allow-Origin"));
  EXPECT_EQ(get(port, "/painel/nada/").status, 404);
  EXPECT_EQ(request(port, "HEAD", "/painel/", {kAuthHeader}).status, 200);

  // The page and its files, nothing from elsewhere.
  r = get(port, "/painel/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_NE(r.body.find("<html lang=\"pt-BR\">"), std::string::npos);
  EXPECT_NE(r.body.find("<script src=\"painel.js\"></script>"), std::string::npos);
  std::string everything = r.body;
  for (const auto& [file, type] : std::vector<std::pair<std::string, std::string>>{
           {"painel.css", "text/css; charset=UTF-8"}, {"painel.js", "text/javascript; charset=UTF-8"}}) {
    r = get(port, "/painel/" + file);
    ASSERT_EQ(r.status, 200) << file;
    EXPECT_EQ(r.header("Content-Type"), type);
    everything += r.body;
  }
  EXPECT_NE(everything.find("new EventSource(\"eventos/\")"), std::string::npos);
  for (const char* outside : {"src=\"http", "href=\"http", "fetch(\"http", "https:", "@import", "url("})
    EXPECT_EQ(everything.find(outside), std::string::npos) << outside;

  // An item made ready on a screen: its time in the histogram.
  screenItem("Chapa", 9, "Ovo", D + " 12:00:00", -1);
  const auto id = conn.query("SELECT ID FROM DUNA_TELA_ITEM").rows.at(0).at(0).asInt64();
  ASSERT_EQ(request(port, "POST", "/telas/Chapa/itens/" + std::to_string(id) + "/pronto/", {kAuthHeader}).status, 200);
  r = get(port, "/metrics/");
  EXPECT_NE(r.body.find("# TYPE srvdunapedido_screen_prep_seconds histogram\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("srvdunapedido_screen_prep_seconds_bucket{tela=\"Chapa\",le=\"3600\"} 0\n"), std::string::npos);
  EXPECT_NE(r.body.find("srvdunapedido_screen_prep_seconds_bucket{tela=\"Chapa\",le=\"+Inf\"} 1\n"), std::string::npos);
  EXPECT_NE(r.body.find("srvdunapedido_screen_prep_seconds_count{tela=\"Chapa\"} 1\n"), std::string::npos);
  EXPECT_NE(r.body.find("# TYPE srvdunapedido_printer_status gauge\n"), std::string::npos);
}

// The page in headless Chromium (tests/panel/browser_panel.py) on a phone and a desktop:
// each chart drawn with the seeded figures, read back from its SVG; a new order shows
// without a reload. Screenshots go to build/artifacts/painel/.
TEST_F(Panel, PageInChromiumDrawsTheSeededFiguresAndFollowsNewOrders) {
  seed();
  // Two tickets of table 9: one printed, one refused by a printer out of paper.
  FakeEscPosPrinter ok, out;
  const RawQueue okQueue("PainelOk", ok.port()), outQueue("PainelSemPapel", out.port());
  out.set("paper_end");
  for (auto [group, printer] : {std::pair{1, "PainelOk"}, {2, "PainelSemPapel"}}) {
    conn.execute("INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (:G, 'Grupo', :I)", {{"G", group}, {"I", std::string(printer)}});
    conn.execute("INSERT INTO ACADPROD (CODIGO, NOME, GRUPO) VALUES (:P, 'Produto', :G)", {{"P", 10 + group}, {"G", group}});
    conn.execute("INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD, QUANTIDADE, IMPRIMIR) VALUES (9, :S, :P, 1, 'S')",
                 {{"S", group}, {"P", 10 + group}});
  }
  const int port = freePort();
  ServerProcess server(iniFor(database, port) + "[IMPRESSAO]\r\nEspera=3\r\nEsperaStatusMs=500\r\n", port);
  server.start();
  ASSERT_EQ(request(port, "GET", "/gourmet/imprimiitens?codmesa=9", {kAuthHeader}, {}, 60).status, 200);
  const TempDir work;
  writeAll(work / "pedido.txt", handheldBatchBody("hh0", 91, 1, 2));
  const std::string cmd = "python3 " DUNA_SOURCE_DIR "/tests/panel/browser_panel.py --base http://127.0.0.1:" +
                          std::to_string(port) + " --auth '" + kAuthHeader.substr(15) + "' --days " + D +
                          " --shots " DUNA_ARTIFACT_DIR "/painel --post-body " + (work / "pedido.txt").string() +
                          " --out " + (work / "result.json").string() + " >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  const std::string text = readAll(work / "result.json");
  ASSERT_FALSE(text.empty()) << "status " << status;
  const json::object result = json::parse(text).as_object();
  EXPECT_TRUE(result.at("ok").as_bool()) << text;

  auto minutes = [](double seconds) { return std::round(seconds / 6) / 10; };
  for (const char* view : {"390x844", "1280x800"}) {
    SCOPED_TRACE(view);
    const auto& v = result.at("views").at(view).as_object();
    RecordProperty(std::string("first_draw_ms_") + view, std::to_string(v.at("first_draw_ms").to_number<double>()));
    const auto& charts = v.at("charts").as_object();
    // Orders per hour: the day's bars and the week before's.
    const auto& orders = charts.at("grafico-pedidos").as_object();
    EXPECT_EQ(json::serialize(orders.at("units")), R"(["pedidos","hora do dia"])");
    EXPECT_FALSE(orders.contains("flat"));
    const std::map<std::string, double> day{{"00h", 1}, {"10h", 1}, {"11h", 2}, {"23h", 1}}, week{{"10h", 2}};
    for (int h = 0; h < 24; ++h) {
      char label[4];
      std::snprintf(label, sizeof label, "%02dh", h);
      EXPECT_EQ(orders.at("series").at("Período").at(label).to_number<double>(), day.count(label) ? day.at(label) : 0) << label;
      EXPECT_EQ(orders.at("series").at("Uma semana antes").at(label).to_number<double>(), week.count(label) ? week.at(label) : 0)
          << label;
    }
    // Each screen's median and 90th percentile per hour, in minutes, and the week before's.
    for (const auto& [index, screen] : std::vector<std::pair<int, std::string>>{{0, "Chapa"}, {1, "Forno"}}) {
      const auto& chart = charts.at("grafico-tela-" + std::to_string(index)).as_object();
      EXPECT_EQ(json::serialize(chart.at("units")), R"(["min","hora do envio"])");
      const auto& series = chart.at("series").as_object();
      size_t drawn = 0;
      for (const auto& [hh, secs] : todayTimes.at(screen)) {
        EXPECT_DOUBLE_EQ(series.at("Mediana").at(hh + "h").to_number<double>(), minutes(percentile(secs, 50))) << screen << hh;
        EXPECT_DOUBLE_EQ(series.at("90%").at(hh + "h").to_number<double>(), minutes(percentile(secs, 90))) << screen << hh;
        ++drawn;
      }
      EXPECT_EQ(series.at("Mediana").as_object().size(), drawn) << screen;  // no point where nothing was ready
      if (weekTimes.count(screen)) {
        for (const auto& [hh, secs] : weekTimes.at(screen))
          EXPECT_DOUBLE_EQ(series.at("Mediana, 7 dias antes").at(hh + "h").to_number<double>(), minutes(percentile(secs, 50)))
              << screen << hh;
      }
    }
    EXPECT_EQ(charts.at("grafico-requisicoes").at("units").at(0).as_string(), "requisições/min");
    // The tip of the bar under the pointer says its value; the tables' CSV.
    const auto& of = v.at("tip_of").as_array();
    EXPECT_EQ(v.at("tip").as_string(), std::string(of.at(0).as_string()) + ", " + std::string(of.at(1).as_string()) + ": " +
                                           std::string(of.at(2).as_string()) + " pedidos");
    EXPECT_EQ(v.at("csv_pendentes").as_string(), "Mesa,Itens\r\n5,2\r\n7,1\r\n9,1\r\n");
    // The printer with a problem first, in red.
    EXPECT_EQ(json::serialize(v.at("printer_rows")),
              R"j([["PainelSemPapel","problema","rgb(198, 40, 40)"],["PainelOk","","rgb(29, 35, 43)"]])j");
    EXPECT_NE(v.at("csv_telas").as_string().find("\r\nChapa,1,"), std::string::npos) << v.at("csv_telas");
  }
  EXPECT_EQ(result.at("post_status").as_int64(), 200);
  EXPECT_EQ(result.at("orders_after").as_int64(), result.at("orders_before").as_int64() + 1);
  RecordProperty("live_seconds", std::to_string(result.at("live_seconds").to_number<double>()));
}

// Tickets through imprimiitens on raw queues of the test scheduler whose test printers
// answer as set: each printer's counts and last status in the JSON (problems first),
// the items left to print, and the printer status gauge.
TEST_F(Panel, PrintersCountsAndStatesFromTheTicketsThisProcessSent) {
  FakeEscPosPrinter grill, bar, cake;
  const RawQueue grillQueue("PainelChapa", grill.port()), barQueue("PainelBar", bar.port()),
      cakeQueue("PainelDoce", cake.port());
  int group = 0;
  for (const char* printer : {"PainelChapa", "PainelBar", "PainelDoce"}) {
    ++group;
    conn.execute("INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (:G, 'Grupo', :I)", {{"G", group}, {"I", std::string(printer)}});
    conn.execute("INSERT INTO ACADPROD (CODIGO, NOME, GRUPO) VALUES (:P, 'Produto', :G)", {{"P", 10 + group}, {"G", group}});
  }
  // Table 8: two for the grill, one for the bar (out of paper: its backup is the grill),
  // one for the cake printer (cover open, no backup).
  for (auto [seq, prod] : {std::pair{1, 11}, {2, 11}, {3, 12}, {4, 13}})
    conn.execute("INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD, QUANTIDADE, IMPRIMIR) VALUES (8, :S, :P, 1, 'S')",
                 {{"S", seq}, {"P", prod}});
  bar.set("paper_end");
  cake.set("cover_open");
  const int port = freePort();
  ServerProcess server(iniFor(database, port) + "[IMPRESSAO]\r\nEspera=3\r\nEsperaStatusMs=500\r\nReserva.PainelBar=PainelChapa\r\n",
                       port);
  server.start();
  ASSERT_EQ(request(port, "GET", "/gourmet/imprimiitens?codmesa=8", {kAuthHeader}, {}, 60).status, 200);

  const json::object all = jsonOf(get(port, "/painel/dados/"));
  const auto& list = all.at("impressao").at("impressoras").at("lista").as_array();
  ASSERT_EQ(list.size(), 3u) << list;
  struct Expected {
    const char* name;
    int64_t printed, failed, backup;
    const char* state;
    bool problem;
  };
  // Problems first, the worst first.
  const Expected expected[] = {{"PainelDoce", 0, 1, 0, "tampa_aberta", true},
                               {"PainelBar", 0, 1, 1, "sem_papel", true},
                               {"PainelChapa", 3, 0, 0, "pronta", false}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& p = list[i].as_object();
    EXPECT_EQ(p.at("nome").as_string(), expected[i].name) << i;
    EXPECT_EQ(p.at("impressos").as_int64(), expected[i].printed) << expected[i].name;
    EXPECT_EQ(p.at("falhas").as_int64(), expected[i].failed) << expected[i].name;
    EXPECT_EQ(p.at("reserva").as_int64(), expected[i].backup) << expected[i].name;
    EXPECT_EQ(p.at("estado").as_string(), expected[i].state) << expected[i].name;
    EXPECT_EQ(p.at("problema").as_bool(), expected[i].problem) << expected[i].name;
    EXPECT_TRUE(p.at("status_em").is_string()) << expected[i].name;
  }
  EXPECT_EQ(list[0].at("status").as_string(), "tampa aberta");
  // The cake printer's item is still to print.
  EXPECT_EQ(json::serialize(all.at("impressao").at("pendentes").at("mesas")), R"([{"mesa":8,"itens":1}])");

  const std::string metrics = get(port, "/metrics/").body;
  for (const char* line : {"srvdunapedido_printer_status{impressora=\"PainelDoce\"} 3\n",
                           "srvdunapedido_printer_status{impressora=\"PainelBar\"} 2\n",
                           "srvdunapedido_printer_status{impressora=\"PainelChapa\"} 0\n"})
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
}

// The live feed: what another process writes to the database (an order batch's counter,
// an item made ready on a screen) reaches an open page as "mudou".
TEST_F(Panel, LiveFeedTellsOfChangesOtherProcessesMake) {
  using namespace std::chrono_literals;
  conn.execute("INSERT INTO ACADMEST (MST_CADS, MST_PROX) VALUES ('POS', 0)");
  screenItem("Chapa", 1, "Ovo", D + " 12:00:00", -1);
  const int port = freePort();
  ServerProcess server(iniFor(database, port), port);
  server.start();
  SseClient page(port, "/painel/eventos/", kAuthHeader.substr(15));
  ASSERT_TRUE(page.waitForText("event: mudou\ndata: {\"motivo\":\"inicio\"}\n\n", 5s)) << page.text();
  EXPECT_EQ(page.text().find("HTTP/1.1 200 OK\r\n"), 0u);
  EXPECT_NE(page.text().find("Content-Type: text/event-stream; charset=utf-8\r\n"), std::string::npos);
  std::this_thread::sleep_for(1500ms);  // a round that saw nothing new: nothing sent
  EXPECT_EQ(page.text().find("\"motivo\":\"banco\""), std::string::npos) << page.text();

  // Another server stored a batch (the counter moved).
  conn.execute("UPDATE ACADMEST SET MST_PROX = 41 WHERE MST_CADS = 'POS'");
  EXPECT_TRUE(page.waitForText("event: mudou\ndata: {\"motivo\":\"banco\"}\n\n", 3s)) << page.text();
  // Another server made an item ready (the screens' change sequence moved).
  const size_t seen = page.text().size();
  const int otherPort = freePort();
  ServerProcess other(iniFor(database, otherPort), otherPort);
  other.start();
  const auto id = conn.query("SELECT ID FROM DUNA_TELA_ITEM").rows.at(0).at(0).asInt64();
  ASSERT_EQ(request(other.port(), "POST", "/telas/Chapa/itens/" + std::to_string(id) + "/pronto/", {kAuthHeader}).status, 200);
  EXPECT_TRUE(page.waitFor([&](const std::string& t) { return t.find("\"motivo\":\"banco\"", seen) != std::string::npos; }, 3s))
      << page.text();
}
