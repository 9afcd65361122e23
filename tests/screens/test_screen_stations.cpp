// The kitchen screens as a kitchen runs them, through the real server program against a
// real Firebird database (and the private CUPS scheduler for tickets): a screen's ticket
// on a stopped queue, cancelled items, the expo across two server processes, a screen
// taken out of [TELAS], old cards deleted, an older table brought up to date, and the
// README's [TELAS] block as --check reads it.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>
#include <unistd.h>

#include "db/connection.h"
#include "screens/screen_fixture.h"
#include "screens/sse_client.h"
#include "support/firebird_test_db.h"
#include "support/http_client.h"
#include "support/run_command.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

using namespace duna;
using namespace duna::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

using Clock = std::chrono::steady_clock;

// Groups: 1 the screen Chapa, 2 the screen Bar, 3 the screen Confeitaria; product 40 +
// group is in that group.
void fillCatalog(db::Connection& conn) {
  for (const auto& [code, screen] : std::vector<std::pair<int, std::string>>{{1, "Chapa"}, {2, "Bar"}, {3, "Confeitaria"}}) {
    conn.execute("INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (:C, :N, :I)",
                 {{"C", code}, {"N", "G" + std::to_string(code)}, {"I", screen}});
    conn.execute("INSERT INTO ACADPROD (CODIGO, NOME, GRUPO) VALUES (:P, :N, :C)",
                 {{"P", 40 + code}, {"N", "Produto " + std::to_string(code)}, {"C", code}});
  }
}

std::string iniFor(const TestDatabase& db, int port, const std::string& telas) {
  const auto& s = db.server();
  return "[SERVER]\r\nPorta=" + std::to_string(port) + "\r\nUsuario=cozinha\r\nSenha=segredo\r\n[DUNA1]\r\nDatabase=" +
         db.location() + "\r\nUsuario=" + s.user + "\r\nSenha=" + s.password +
         "\r\n[IMPRESSAO]\r\nEspera=2\r\n[TELAS]\r\n" + telas;
}

HttpReply get(int port, const std::string& path) { return request(port, "GET", path, {"Authorization: " + kAuth}); }
HttpReply post(int port, const std::string& path) { return request(port, "POST", path, {"Authorization: " + kAuth}); }

// The cards of the last "estado" the page got, parsed.
json::array cardsOf(const SseClient& page) {
  const std::string data = page.lastEvent("estado");
  if (data.empty()) return {};
  return json::parse(data).as_object().at("cartoes").as_array();
}

// Waits until the page's last "estado" holds, within the limit.
bool waitState(SseClient& page, const std::function<bool(const json::array&)>& holds, std::chrono::milliseconds limit) {
  return page.waitFor([&](const std::string&) { return holds(cardsOf(page)); }, limit);
}

const json::object* cardOfTable(const json::array& cards, int mesa) {
  for (const auto& c : cards)
    if (c.as_object().at("mesa").as_int64() == mesa) return &c.as_object();
  return nullptr;
}

class Stations : public ::testing::Test {
 protected:
  void SetUp() override { fillCatalog(conn); }
  std::unique_ptr<ServerProcess> server(const std::string& telas, bool capture = false) {
    const int port = freePort();
    auto s = std::make_unique<ServerProcess>(iniFor(database, port, telas), port);
    if (capture) s->captureStderr();
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    s->start();
    return s;
  }
  int32_t count(const std::string& sql, const db::Params& params = {}) {
    return conn.query(sql, params).rows.at(0).at(0).asInt32();
  }
  TestDatabase database;
  db::Connection conn{[this](db::ConnectionSettings& s) { s = database.settings(); }};
};

// A CUPS queue of the test's own (a PDF driver), removed when the object goes.
class OwnQueue {
 public:
  OwnQueue() : name_("Tela" + std::to_string(::getpid())) {
    run("lpadmin -p " + name_ + " -E -v cups-pdf:/ -m lsb/usr/cups-pdf/CUPS-PDF_opt.ppd 2>&1");
  }
  ~OwnQueue() { run("lpadmin -x " + name_ + " 2>&1"); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace

// A screen whose queue is stopped: the items are on the screen at once, their tickets
// shown as not out, reported as printing reports a failure, and tried again by each
// request of the table; once the queue runs again, each ticket comes out once.
TEST_F(Stations, AStoppedQueueKeepsNothingOffTheScreenAndPrintsEachTicketOnce) {
  constexpr int kItems = 2;
  OwnQueue queue;
  run("cupsdisable " + queue.name());
  addItems(conn, 71, kItems, 43);  // Confeitaria
  auto srv = server("Confeitaria=" + queue.name() + "\r\n", true);
  const int port = srv->port();
  const auto ticketsOf = [&](const std::string& text) {
    std::vector<std::string> out;
    const json::value parsed = json::parse(text);
    for (const auto& it : parsed.as_object().at("itens").as_array())
      out.push_back(json::serialize(it.as_object().at("ticket")));
    return out;
  };

  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto t0 = Clock::now();
    const std::string reply = base64Decode(imprimir(port, 71));
    EXPECT_EQ(reply.rfind("Falha \"Imprimir Itens\"\r\n", 0), 0u) << reply;
    EXPECT_LT(Clock::now() - t0, 8s);
    EXPECT_EQ(onScreen(conn, "Confeitaria", 71, kItems), std::vector<int>(kItems, 1));
    EXPECT_EQ(flags(conn, 71), std::vector<std::string>(kItems, "N"));
    EXPECT_EQ(ticketsOf(get(port, "/telas/Confeitaria/itens/").body), std::vector<std::string>(kItems, "\"pendente\""));
    EXPECT_EQ(tickets(queue.name(), 71, kItems), std::vector<int>(kItems, 0));
  }
  const std::string err = readAll(srv->stderrFile());
  EXPECT_NE(err.find("[balloon error] Falha ao Imprimir Itens"), std::string::npos) << err;

  run("cupsenable " + queue.name());
  EXPECT_EQ(imprimir(port, 71), OK);
  EXPECT_EQ(imprimir(port, 71), OK);
  EXPECT_EQ(tickets(queue.name(), 71, kItems), std::vector<int>(kItems, 1));
  EXPECT_EQ(onScreen(conn, "Confeitaria", 71, kItems), std::vector<int>(kItems, 1));
  EXPECT_EQ(ticketsOf(get(port, "/telas/Confeitaria/itens/").body), std::vector<std::string>(kItems, "\"impresso\""));
}

// A deleted MESA_ITEM row, and one whose quantity went down, show cancelled on the open
// page until made ready; without an expo, the request is served once all is ready.
TEST_F(Stations, ADeletedOrLoweredItemShowsCancelledUntilMadeReady) {
  addItems(conn, 72, 3, 41);
  auto srv = server("Chapa=\r\n");
  const int port = srv->port();
  ASSERT_EQ(imprimir(port, 72), OK);
  SseClient page(port, "/telas/Chapa/eventos/", kAuth);
  const auto cancelled = [](const json::array& cards) {
    std::vector<bool> out;
    if (cards.size() != 1) return out;
    for (const auto& it : cards[0].as_object().at("itens").as_array()) out.push_back(it.as_object().at("cancelado").as_bool());
    return out;
  };
  ASSERT_TRUE(waitState(page, [&](const json::array& c) { return cancelled(c) == std::vector<bool>{false, false, false}; }, 5s))
      << page.text();

  conn.execute("DELETE FROM MESA_ITEM WHERE COD_MESA = 72 AND SEQ_ITEM = 1");
  conn.execute("UPDATE MESA_ITEM SET QUANTIDADE = 1 WHERE COD_MESA = 72 AND SEQ_ITEM = 2");
  EXPECT_TRUE(waitState(page, [&](const json::array& c) { return cancelled(c) == std::vector<bool>{true, true, false}; }, 3s))
      << page.text();
  auto items = json::parse(get(port, "/telas/Chapa/itens/").body).as_object().at("itens").as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0].as_object().at("cancelado").as_bool());
  EXPECT_FALSE(items[2].as_object().at("cancelado").as_bool());

  // Made ready, the cancelled item leaves; the card with the others.
  const int64_t first = items[0].as_object().at("id").as_int64();
  ASSERT_EQ(post(port, "/telas/Chapa/itens/" + std::to_string(first) + "/pronto/").status, 200);
  EXPECT_TRUE(waitState(page, [&](const json::array& c) {
    return c.size() == 1 && c[0].as_object().at("itens").as_array()[0].as_object().at("pronto").as_bool();
  }, 3s)) << page.text();
  const int64_t card = items[0].as_object().at("cartao").as_int64();
  EXPECT_EQ(count("SELECT COUNT(*) FROM DUNA_TELA_ITEM WHERE COD_MESA = 72 AND SERVIDO IS NOT NULL"), 0);
  ASSERT_EQ(post(port, "/telas/Chapa/cartoes/" + std::to_string(card) + "/pronto/").status, 200);
  EXPECT_TRUE(waitState(page, [](const json::array& c) { return c.empty(); }, 3s)) << page.text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM DUNA_TELA_ITEM WHERE COD_MESA = 72 AND SERVIDO IS NOT NULL"), 3);
}

// The expo and two stations, its page on one server process and the stations' changes
// made through another: a station's bump shows on the expo; a card
// whose items are all ready is complete and stays until the expo serves it; serving
// takes the request's open items off their stations; voltar brings them back.
TEST_F(Stations, TheExpoSeesEveryStationInEveryProcess) {
  const std::string telas = "Chapa=\r\nBar=\r\nExpo=*\r\n";
  conn.execute("INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD, QUANTIDADE, OBS, IMPRIMIR) VALUES "
               "(73, 1, 41, 1, '', 'S')");
  conn.execute("INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD, QUANTIDADE, OBS, IMPRIMIR) VALUES "
               "(73, 2, 42, 1, '', 'S')");
  auto a = server(telas), b = server(telas);
  SseClient expo(b->port(), "/telas/Expo/eventos/", kAuth), chapa(a->port(), "/telas/Chapa/eventos/", kAuth);
  ASSERT_TRUE(expo.waitForText("event: estado", 5s)) << expo.text();
  ASSERT_TRUE(chapa.waitForText("event: estado", 5s)) << chapa.text();
  EXPECT_NE(expo.lastEvent("estado").find("\"expo\":true"), std::string::npos) << expo.text();
  ASSERT_EQ(imprimir(a->port(), 73), OK);

  // One card for the table and request, each item with its station.
  const auto stations = [](const json::object& card) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& it : card.at("itens").as_array())
      out.emplace_back(json::value_to<std::string>(it.as_object().at("tela")), it.as_object().at("pronto").as_bool());
    std::sort(out.begin(), out.end());
    return out;
  };
  using Items = std::vector<std::pair<std::string, bool>>;
  ASSERT_TRUE(waitState(expo, [&](const json::array& c) { return c.size() == 1 && stations(c[0].as_object()).size() == 2; }, 2s))
      << expo.text();
  const json::object card = cardsOf(expo)[0].as_object();
  const int64_t pedido = card.at("id").as_int64();
  EXPECT_EQ(stations(card), (Items{{"Bar", false}, {"Chapa", false}}));
  EXPECT_FALSE(card.at("completo").as_bool());
  ASSERT_TRUE(waitState(chapa, [](const json::array& c) { return c.size() == 1; }, 2s)) << chapa.text();
  const int64_t chapaCard = cardsOf(chapa)[0].as_object().at("id").as_int64();
  const auto barItems = json::parse(get(a->port(), "/telas/Bar/itens/").body).as_object().at("itens").as_array();
  ASSERT_EQ(barItems.size(), 1u);
  const int64_t barCard = barItems[0].as_object().at("cartao").as_int64();

  // A station's bump, through the other process, reaches the expo within a second.
  ASSERT_EQ(post(a->port(), "/telas/Chapa/cartoes/" + std::to_string(chapaCard) + "/pronto/").status, 200);
  EXPECT_TRUE(waitState(expo, [&](const json::array& c) {
    return c.size() == 1 && stations(c[0].as_object()) == Items{{"Bar", false}, {"Chapa", true}};
  }, 3s)) << expo.text();
  ASSERT_EQ(post(a->port(), "/telas/Bar/cartoes/" + std::to_string(barCard) + "/pronto/").status, 200);
  EXPECT_TRUE(waitState(expo, [&](const json::array& c) { return c.size() == 1 && c[0].as_object().at("completo").as_bool(); }, 3s))
      << expo.text();
  // Its JSON as any screen's, each item with its station.
  const std::string expoItems = get(b->port(), "/telas/Expo/itens/").body;
  EXPECT_NE(expoItems.find("\"tela\":\"Bar\""), std::string::npos) << expoItems;
  EXPECT_NE(expoItems.find("\"tela\":\"Chapa\""), std::string::npos) << expoItems;

  // A second request of the table, served on the expo before the stations made it:
  // its items leave the Chapa; the first card, complete, stays until served too.
  conn.execute("INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD, QUANTIDADE, OBS, IMPRIMIR) VALUES "
               "(73, 3, 41, 1, '', 'S')");
  ASSERT_EQ(imprimir(b->port(), 73), OK);
  ASSERT_TRUE(waitState(expo, [](const json::array& c) { return c.size() == 2; }, 2s)) << expo.text();
  ASSERT_TRUE(waitState(chapa, [](const json::array& c) { return c.size() == 1; }, 2s)) << chapa.text();
  int64_t second = 0;
  for (const auto& c : cardsOf(expo))
    if (c.as_object().at("id").as_int64() != pedido) second = c.as_object().at("id").as_int64();
  ASSERT_EQ(post(b->port(), "/telas/Expo/cartoes/" + std::to_string(second) + "/pronto/").status, 200);
  EXPECT_TRUE(waitState(chapa, [](const json::array& c) { return c.empty(); }, 3s)) << chapa.text();
  EXPECT_TRUE(waitState(expo, [&](const json::array& c) { return c.size() == 1 && c[0].as_object().at("id").as_int64() == pedido; }, 3s))
      << expo.text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM DUNA_TELA_ITEM WHERE PEDIDO = :P AND SERVIDO IS NOT NULL AND PRONTO IS NOT NULL",
                  {{"P", second}}),
            1);
  // Brought back on the expo: its item is open at its station again.
  ASSERT_EQ(post(b->port(), "/telas/Expo/cartoes/" + std::to_string(second) + "/voltar/").status, 200);
  EXPECT_TRUE(waitState(chapa, [](const json::array& c) { return c.size() == 1; }, 3s)) << chapa.text();
  // Served, the first card leaves the expo; an unknown request is 404.
  ASSERT_EQ(post(b->port(), "/telas/Expo/cartoes/" + std::to_string(pedido) + "/pronto/").status, 200);
  EXPECT_TRUE(waitState(expo, [&](const json::array& c) { return c.size() == 1 && c[0].as_object().at("id").as_int64() == second; }, 3s))
      << expo.text();
  EXPECT_EQ(post(b->port(), "/telas/Expo/cartoes/999999/pronto/").status, 404);
  const std::string recent = get(b->port(), "/telas/Expo/recentes/").body;
  EXPECT_NE(recent.find("{\"tela\":\"Expo\",\"cartoes\":[{\"id\":" + std::to_string(pedido) + ",\"mesa\":73,"), std::string::npos)
      << recent;
}

// A screen taken out of [TELAS] tells its open pages so; put back, the
// page gets its cards again.
TEST_F(Stations, AScreenTakenOutOfTelasSaysSoOnItsOpenPages) {
  auto srv = server("Chapa=\r\nBar=\r\n");
  SseClient page(srv->port(), "/telas/Bar/eventos/", kAuth);
  ASSERT_TRUE(page.waitForText("event: estado", 5s)) << page.text();
  const fs::path ini = srv->dir() / "srvdunapedido.ini";
  writeAll(ini, iniFor(database, srv->port(), "Chapa=\r\n"));
  EXPECT_TRUE(page.waitForText("event: removida\ndata: {\"tela\":\"Bar\",\"mensagem\":\"Tela não encontrada\"}", 3s))
      << page.text();
  EXPECT_EQ(get(srv->port(), "/telas/Bar/").status, 404);
  const size_t seen = page.text().size();
  writeAll(ini, iniFor(database, srv->port(), "Chapa=\r\nBar=\r\n"));
  EXPECT_TRUE(page.waitForText("event: estado", 3s, seen)) << page.text();
}

// Requests cleared (made ready, or served) more than DiasHistorico days ago go at the
// start; an open one, or one with a recent change, stays; 0 keeps them all.
TEST_F(Stations, OldClearedRequestsAreDeletedAfterTheirDays) {
  {
    auto first = server("Chapa=\r\n");  // makes the tables
    ASSERT_EQ(get(first->port(), "/telas/Chapa/itens/").status, 200);
  }
  // Request, card, then the days ago it was made ready (-1: open) and served (-1: not).
  const struct {
    int pedido, card, readyDaysAgo, servedDaysAgo;
    bool kept;
  } rows[] = {
      {1, 1, 10, 10, false}, {1, 1, 12, 10, false},  // ready and served long ago
      {2, 2, 10, -1, true},  {2, 2, -1, -1, true},   // one item still open
      {3, 3, 3, 3, true},                            // within the days
      {4, 4, 10, 2, true},                           // served lately
      {5, 5, 9, -1, false},  {5, 6, 11, -1, false},  // two cards of one request, ready long ago
  };
  for (const auto& r : rows)
    conn.execute(
        "INSERT INTO DUNA_TELA_ITEM (ID, TELA, CARTAO, PEDIDO, COD_MESA, SEQ_ITEM, PRODUTO, QUANTIDADE, OBS, ENVIADO, "
        "PRONTO, SERVIDO) VALUES (NEXT VALUE FOR DUNA_TELA_ID, 'Chapa', :C, :P, 9, 1, 'X', 1, '', "
        "DATEADD(-20 DAY TO CURRENT_TIMESTAMP), "
        "CASE WHEN :R < 0 THEN NULL ELSE DATEADD(-CAST(:R AS INTEGER) DAY TO CURRENT_TIMESTAMP) END, "
        "CASE WHEN :S < 0 THEN NULL ELSE DATEADD(-CAST(:S AS INTEGER) DAY TO CURRENT_TIMESTAMP) END)",
        {{"C", r.card}, {"P", r.pedido}, {"R", r.readyDaysAgo}, {"S", r.servedDaysAgo}});
  const auto pedidos = [&] {
    std::vector<int> out;
    for (const auto& row : conn.query("SELECT PEDIDO FROM DUNA_TELA_ITEM ORDER BY PEDIDO, ID").rows)
      out.push_back(row.at(0).asInt32());
    return out;
  };
  const std::vector<int> all = pedidos();
  {
    auto keepAll = server("Chapa=\r\nDiasHistorico=0\r\n", true);
    ASSERT_EQ(get(keepAll->port(), "/telas/Chapa/itens/").status, 200);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(pedidos(), all);
  }
  auto srv = server("Chapa=\r\nDiasHistorico=7\r\n", true);
  std::string err;
  for (int i = 0; i < 100 && err.find("kitchen screen entries") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    err = readAll(srv->stderrFile());
  }
  EXPECT_NE(err.find("removed 4 kitchen screen entries cleared more than 7 days ago"), std::string::npos) << err;
  std::vector<int> kept;
  for (const auto& r : rows)
    if (r.kept) kept.push_back(r.pedido);
  EXPECT_EQ(pedidos(), kept);
}

// A database with the first version of DUNA_TELA_ITEM: brought up to date at the start,
// every row kept, while no other process holds the tables' lock; an older card counts as
// its own request, served if it was made ready in full.
TEST_F(Stations, AnOlderTableIsBroughtUpToDateOneProcessAtATime) {
  for (const char* ddl :
       {"CREATE TABLE DUNA_TELA_ITEM (ID BIGINT NOT NULL, TELA VARCHAR(120) NOT NULL, CARTAO BIGINT NOT NULL, "
        "COD_MESA INTEGER NOT NULL, SEQ_ITEM INTEGER NOT NULL, PRODUTO VARCHAR(200), QUANTIDADE DOUBLE PRECISION, "
        "OBS VARCHAR(1000), ENVIADO TIMESTAMP NOT NULL, PRONTO TIMESTAMP, CONSTRAINT PK_DUNA_TELA_ITEM PRIMARY KEY (ID))",
        "CREATE INDEX IX_DUNA_TELA_ITEM_PRONTO ON DUNA_TELA_ITEM (TELA, PRONTO)",
        "CREATE INDEX IX_DUNA_TELA_ITEM_CARTAO ON DUNA_TELA_ITEM (CARTAO)",
        "CREATE DESCENDING INDEX IX_DUNA_TELA_ITEM_RECENTE ON DUNA_TELA_ITEM (TELA, PRONTO)",
        "CREATE SEQUENCE DUNA_TELA_ID"})
    conn.execute(ddl);
  // Card 10 made ready in full, card 11 half.
  for (const auto& [card, seq, ready] : std::vector<std::tuple<int, int, bool>>{{10, 1, true}, {10, 2, true}, {11, 1, true}, {11, 2, false}})
    conn.execute("INSERT INTO DUNA_TELA_ITEM (ID, TELA, CARTAO, COD_MESA, SEQ_ITEM, PRODUTO, QUANTIDADE, OBS, ENVIADO, PRONTO) "
                 "VALUES (NEXT VALUE FOR DUNA_TELA_ID, 'Chapa', :C, 5, :S, 'Bife', 1, 'mal passado', CURRENT_TIMESTAMP, "
                 "CASE WHEN :R = 1 THEN CURRENT_TIMESTAMP ELSE NULL END)",
                 {{"C", card}, {"S", seq}, {"R", ready ? 1 : 0}});
  addItems(conn, 5, 2, 41);
  const auto columns = [&] {
    return count("SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'DUNA_TELA_ITEM'");
  };
  ASSERT_EQ(columns(), 10);

  // Another process holds the lock (as one bringing the tables up to date would).
  conn.execute("CREATE TABLE DUNA_TELA_ESQUEMA (ID INTEGER NOT NULL, VERSAO INTEGER, CONSTRAINT PK_DUNA_TELA_ESQUEMA PRIMARY KEY (ID))");
  conn.execute("INSERT INTO DUNA_TELA_ESQUEMA (ID, VERSAO) VALUES (1, 0)");
  db::Connection holder([this](db::ConnectionSettings& s) { s = database.settings(); });
  holder.startTransaction();
  holder.execute("UPDATE DUNA_TELA_ESQUEMA SET VERSAO = VERSAO WHERE ID = 1");
  auto a = server("Chapa=\r\n"), b = server("Chapa=\r\n");
  auto fromA = std::async(std::launch::async, [&] { return get(a->port(), "/telas/Chapa/itens/"); });
  auto fromB = std::async(std::launch::async, [&] { return get(b->port(), "/telas/Chapa/itens/"); });
  EXPECT_EQ(fromA.wait_for(1500ms), std::future_status::timeout);
  EXPECT_EQ(columns(), 10);
  holder.commit();
  ASSERT_EQ(fromA.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(fromB.wait_for(20s), std::future_status::ready);
  const HttpReply ra = fromA.get(), rb = fromB.get();
  EXPECT_EQ(ra.status, 200) << ra.body;
  EXPECT_EQ(rb.status, 200) << rb.body;
  EXPECT_EQ(ra.body, rb.body);

  EXPECT_EQ(columns(), 14);
  EXPECT_GE(count("SELECT VERSAO FROM DUNA_TELA_ESQUEMA WHERE ID = 1"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM DUNA_TELA_ITEM WHERE PRODUTO = 'Bife' AND OBS = 'mal passado'"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM DUNA_TELA_ITEM WHERE PEDIDO = CARTAO"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM DUNA_TELA_ITEM WHERE SERVIDO IS NOT NULL AND CARTAO = 10"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM DUNA_TELA_ITEM WHERE SERVIDO IS NOT NULL AND CARTAO = 11"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM DUNA_TELA_ITEM WHERE TICKET IS NOT NULL OR CANCELADO IS NOT NULL"), 0);
  // The open item of the half-made card is on the screen, as before.
  const auto items = json::parse(ra.body).as_object().at("itens").as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].as_object().at("cartao").as_int64(), 11);
  EXPECT_EQ(items[0].as_object().at("pedido").as_int64(), 11);
}

// The README's [TELAS] block, as written, with the queues it names: --check passes it.
// Values that do not read as their setting fail, naming the default used.
TEST(StationSettings, TheReadmeBlockPassesCheckAndBadValuesNameTheirDefault) {
  std::ifstream in(DUNA_SOURCE_DIR "/README.md");
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t section = readme.find("## Kitchen screens");
  ASSERT_NE(section, std::string::npos);
  const size_t open = readme.find("```ini\n", section);
  ASSERT_NE(open, std::string::npos);
  const size_t close = readme.find("```\n", open + 7);
  const std::string block = readme.substr(open + 7, close - open - 7);
  ASSERT_EQ(block.rfind("[TELAS]\n", 0), 0u) << block;
  // Every line a comment of its own, a key=value, or the section.
  std::vector<std::string> queues;
  std::istringstream lines(block);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == ';' || line == "[TELAS]") continue;
    const size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    const std::string value = line.substr(eq + 1);
    EXPECT_EQ(value.find(';'), std::string::npos) << "a comment at the end of: " << line;
    const bool number = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
    if (!value.empty() && value != "*" && !number) queues.push_back(value);
  }
  EXPECT_FALSE(queues.empty()) << block;
  for (const auto& q : queues) EXPECT_NE(run("lpstat -p " + q + " 2>&1").find("printer " + q), std::string::npos) << q;

  TestDatabase db;
  const std::string database = "[DUNA1]\r\nDatabase=" + db.location() + "\r\nUsuario=" + db.server().user +
                               "\r\nSenha=" + db.server().password + "\r\n";
  const auto check = [&](const std::string& telas) {
    TempDir dir;
    fs::copy_file(DUNA_SERVER_BINARY, dir.path() / "srvdunapedido");
    writeAll(dir.path() / "srvdunapedido.ini", database + telas);
    const std::string out = run("QT_QPA_PLATFORM=offscreen " + (dir.path() / "srvdunapedido").string() +
                                " --check 2>&1; echo \"exit=$?\"");
    return out;
  };
  const std::string ok = check(block);
  EXPECT_NE(ok.find("exit=0"), std::string::npos) << ok;
  EXPECT_NE(ok.find("ok   screens: "), std::string::npos) << ok;
  EXPECT_NE(ok.find("\"Expo\" (the expo, every station)"), std::string::npos) << ok;
  for (const auto& q : queues) EXPECT_NE(ok.find("with tickets on \"" + q + "\""), std::string::npos) << ok;

  const struct {
    const char* value;
    const char* found;
  } bad[] = {
      {"AvisoMinutos=cinco", "[TELAS] AvisoMinutos = \"cinco\" is not a whole number; 5 is used"},
      {"AlertaMinutos=0", "[TELAS] AlertaMinutos = \"0\" is out of range (1 or more, minutes); 10 is used"},
      {"AlertaMinutos=10 ; dez", "[TELAS] AlertaMinutos = \"10 ; dez\" is not a whole number; 10 is used"},
      {"DiasHistorico=-1", "[TELAS] DiasHistorico = \"-1\" is out of range (0 or more, days; 0 keeps all); 30 is used"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.value);
    const std::string out = check(std::string("[TELAS]\r\nChapa=\r\n") + c.value + "\r\n");
    EXPECT_NE(out.find("exit=1"), std::string::npos) << out;
    EXPECT_NE(out.find("FAIL screens: "), std::string::npos) << out;
    EXPECT_NE(out.find(c.found), std::string::npos) << out;
  }
}
