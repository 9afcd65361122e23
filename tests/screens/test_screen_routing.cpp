// Table items routed to kitchen screens by imprimiitens, through the real server program
// against a real Firebird database and the private CUPS scheduler: each item on its
// screen exactly once (two requests, two processes, Firebird stopped mid-table, a
// screen's ticket that fails), and the page in a real browser.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <boost/json.hpp>
#include <map>
#include <thread>

#include "base/base64.h"
#include "db/connection.h"
#include "support/firebird_test_db.h"
#include "support/http_client.h"
#include "support/private_firebird.h"
#include "support/run_command.h"
#include "support/server_process.h"
#include "screens/screen_fixture.h"

using namespace duna;
using namespace duna::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kShots = DUNA_ARTIFACT_DIR "/screens";

// Groups: 1 the screen Chapa-Tela (named in another letter case), 2 the screen
// Confeitaria (with tickets on the raw queue Termica), 3 the screen Bolos (tickets on
// the queue whose backend fails), 4 the printer Cozinha, 5 a name with a blank in front.
// Product 40 + group is in that group.
void fillCatalog(db::Connection& conn) {
  const char* groups[][2] = {{"1", "'chapa-TELA'"}, {"2", "'Confeitaria'"}, {"3", "'BOLOS'"}, {"4", "'Cozinha'"},
                             {"5", "' Chapa-Tela'"}};
  for (const auto& g : groups) {
    conn.execute(std::string("INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (") + g[0] + ", 'G" + g[0] + "', " +
                 g[1] + ")");
    conn.execute("INSERT INTO ACADPROD (CODIGO, NOME, GRUPO) VALUES (" + std::to_string(40 + std::stoi(g[0])) +
                 ", 'Produto " + g[0] + "', " + g[0] + ")");
  }
}

std::string iniFor(const TestDatabase& db, int port, const std::string& telas = "Chapa-Tela=\r\nConfeitaria=Termica\r\nBolos=Falha\r\n") {
  const auto& s = db.server();
  return "[SERVER]\r\nPorta=" + std::to_string(port) + "\r\nUsuario=cozinha\r\nSenha=segredo\r\n[DUNA1]\r\nDatabase=" +
         db.location() + "\r\nUsuario=" + s.user + "\r\nSenha=" + s.password +
         "\r\n[IMPRESSAO]\r\nEspera=3\r\n[TELAS]\r\n" + telas;
}

std::unique_ptr<ServerProcess> startServer(const TestDatabase& db, const std::string& telas = {}) {
  const int port = freePort();
  auto s = std::make_unique<ServerProcess>(telas.empty() ? iniFor(db, port) : iniFor(db, port, telas), port);
  s->captureStderr();
  // Without a display the program runs headless and its balloons go to stderr.
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  s->start();
  return s;
}

uint64_t metric(int port, const std::string& line) {
  const std::string body = request(port, "GET", "/metrics/", {"Authorization: " + kAuth}).body;
  const size_t at = body.find(line + " ");
  return at == std::string::npos ? 0 : std::stoull(body.substr(at + line.size() + 1));
}

class ScreenRouting : public ::testing::Test {
 protected:
  void SetUp() override { fillCatalog(conn); }
  TestDatabase database;
  db::Connection conn{[this](db::ConnectionSettings& s) { s = database.settings(); }};
};

}  // namespace

TEST_F(ScreenRouting, EachItemReachesItsScreenOnceWhateverTheRequestsAndProcesses) {
  constexpr int kItems = 12;
  addItems(conn, 31, kItems, 41, "sem cebola");  // Chapa-Tela
  addItems(conn, 32, kItems, 41);
  addItems(conn, 33, 3, 45);  // a group naming " Chapa-Tela": no screen, no printer
  auto a = startServer(database), b = startServer(database);
  // Two requests of one process, then two processes, at the same moment.
  const struct {
    int mesa;
    int secondPort;
  } cases[] = {{31, a->port()}, {32, b->port()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mesa);
    std::string first, second;
    std::thread t1([&] { first = imprimir(a->port(), c.mesa); });
    std::thread t2([&] { second = imprimir(c.secondPort, c.mesa); });
    t1.join();
    t2.join();
    EXPECT_EQ(first, OK);
    EXPECT_EQ(second, OK);
    EXPECT_EQ(onScreen(conn, "Chapa-Tela", c.mesa, kItems), std::vector<int>(kItems, 1));
    EXPECT_EQ(flags(conn, c.mesa), std::vector<std::string>(kItems, "N"));
    EXPECT_EQ(imprimir(a->port(), c.mesa), OK);  // nothing left: nothing more on the screen
    EXPECT_EQ(sum(onScreen(conn, "Chapa-Tela", c.mesa, kItems)), kItems);
  }
  // What the screen holds: the item's name, quantity and observation, one card per
  // table and request; each process counts what it put there.
  const auto rows = conn.query(
      "SELECT COUNT(DISTINCT CARTAO), MIN(PRODUTO), MIN(QUANTIDADE), MIN(OBS), COUNT(*) FROM DUNA_TELA_ITEM "
      "WHERE COD_MESA = 31");
  EXPECT_LE(rows.rows.at(0).at(0).asInt32(), 2);  // the two requests may have shared the table
  EXPECT_EQ(rows.rows.at(0).at(1).asString(), "Produto 1");
  EXPECT_EQ(rows.rows.at(0).at(2).asDouble(), 2.0);
  EXPECT_EQ(rows.rows.at(0).at(3).asString(), "sem cebola");
  const std::string shown = "srvdunapedido_screen_items_shown_total{tela=\"Chapa-Tela\"}";
  EXPECT_EQ(metric(a->port(), shown) + metric(b->port(), shown), uint64_t(2 * kItems));
  const auto items = request(a->port(), "GET", "/telas/Chapa-Tela/itens/", {"Authorization: " + kAuth});
  EXPECT_NE(items.body.find("\"cod_mesa\":32,\"seq_item\":12,\"produto\":\"Produto 1\""), std::string::npos) << items.body;

  // A name with a blank in front is neither the screen nor a printer: reported as a
  // printer CUPS does not list, and marked.
  const std::string reply = base64Decode(imprimir(a->port(), 33));
  EXPECT_NE(reply.find("A impressora:\" Chapa-Tela\" não existe no windows"), std::string::npos) << reply;
  EXPECT_EQ(flags(conn, 33), std::vector<std::string>(3, "N"));
  EXPECT_EQ(sum(onScreen(conn, "Chapa-Tela", 33, 3)), 0);
}

// A screen with a queue: the items on the screen at once, their tickets on the queue;
// a ticket that fails leaves its item on the screen and its ticket still to print, and
// the table's next request prints it once the queue works.
TEST_F(ScreenRouting, AScreenWithAQueueShowsTheItemAtOnceAndItsTicketOnce) {
  constexpr int kItems = 4;
  addItems(conn, 41, kItems, 42);  // Confeitaria: screen and the raw queue Termica
  addItems(conn, 42, kItems, 43);  // Bolos: screen and a queue whose jobs fail
  auto srv = startServer(database);
  const auto before = tickets("Termica", 41, kItems);
  EXPECT_EQ(imprimir(srv->port(), 41), OK);
  EXPECT_EQ(onScreen(conn, "Confeitaria", 41, kItems), std::vector<int>(kItems, 1));
  std::vector<int> printed = tickets("Termica", 41, kItems);
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(printed[size_t(i)] - before[size_t(i)], 1) << i + 1;
  auto ticketStates = [&](int mesa) {
    std::vector<std::string> out;
    for (const auto& r : conn.query("SELECT TICKET FROM DUNA_TELA_ITEM WHERE COD_MESA = :M ORDER BY SEQ_ITEM", {{"M", mesa}}).rows)
      out.push_back(r.at(0).asString());
    return out;
  };
  EXPECT_EQ(ticketStates(41), std::vector<std::string>(kItems, "I"));

  // The tickets fail: the items are on the screen all the same, marked, their tickets
  // still to print; reported as printing reports it.
  const std::string failed = base64Decode(imprimir(srv->port(), 42));
  EXPECT_EQ(failed.rfind("Falha \"Imprimir Itens\"\r\n", 0), 0u) << failed;
  EXPECT_EQ(onScreen(conn, "Bolos", 42, kItems), std::vector<int>(kItems, 1));
  EXPECT_EQ(flags(conn, 42), std::vector<std::string>(kItems, "N"));
  EXPECT_EQ(ticketStates(42), std::vector<std::string>(kItems, "P"));
  EXPECT_NE(readAll(srv->dir() / "stderr.log").find("[balloon error] Falha ao Imprimir Itens"), std::string::npos);
  // The queue mended (the screen now prints on Termica): the next request prints each
  // ticket once, and puts nothing on the screen again.
  srv->stop();
  writeAll(srv->dir() / "srvdunapedido.ini",
           iniFor(database, srv->port(), "Chapa-Tela=\r\nConfeitaria=Termica\r\nBolos=Termica\r\n"));
  srv->start();
  const auto before42 = tickets("Termica", 42, kItems);
  EXPECT_EQ(imprimir(srv->port(), 42), OK);
  EXPECT_EQ(imprimir(srv->port(), 42), OK);
  EXPECT_EQ(onScreen(conn, "Bolos", 42, kItems), std::vector<int>(kItems, 1));
  printed = tickets("Termica", 42, kItems);
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(printed[size_t(i)] - before42[size_t(i)], 1) << i + 1;
  EXPECT_EQ(ticketStates(42), std::vector<std::string>(kItems, "I"));
}

// Firebird stopped while a table's items go out: 300 for a screen alone (put there
// together, in one transaction, first) and 40 for a screen that prints on Termica too
// (its tickets one by one, once every item is on its screen). Stopped once two tickets came out; started again, the next request
// finishes: every item on its screen once, at most the ticket in flight printed twice.
TEST(ScreenRoutingFirebird, FirebirdStoppedMidTableLosesAndRepeatsNothing) {
  constexpr int kPrinted = 40, kShown = 300, kItems = kPrinted + kShown;
  PrivateFirebird fb;
  TestDatabase database(fb.server(), true);
  {
    db::Connection conn([&](db::ConnectionSettings& s) { s = database.settings(); });
    fillCatalog(conn);
    conn.startTransaction();
    for (int seq = 1; seq <= kItems; ++seq)
      conn.execute("INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD, QUANTIDADE, OBS, IMPRIMIR) VALUES "
                   "(34, :S, :P, 1, '', 'S')",
                   {{"S", seq}, {"P", seq <= kPrinted ? 42 : 41}});
    conn.commit();
  }
  auto srv = startServer(database);
  const auto before = tickets("Termica", 34, kPrinted);
  std::string reply;
  std::thread t([&] { reply = imprimir(srv->port(), 34); });
  for (int i = 0; i < 3000 && sum(tickets("Termica", 34, kPrinted)) - sum(before) < 2; ++i)
    std::this_thread::sleep_for(5ms);
  fb.run("pause");
  const auto stoppedAt = std::chrono::steady_clock::now();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 15s);
  EXPECT_NE(reply, OK) << "the table was done before Firebird stopped";
  EXPECT_NE(base64Decode(reply).find("Falha \"Imprimir Itens\""), std::string::npos) << reply;

  fb.run("resume");
  EXPECT_EQ(imprimir(srv->port(), 34), OK);
  db::Connection conn([&](db::ConnectionSettings& s) { s = database.settings(); });
  // The claim and the screen's entry commit together: every item once, even the one in flight.
  EXPECT_EQ(onScreen(conn, "Confeitaria", 34, kPrinted), std::vector<int>(kPrinted, 1));
  const auto shown = onScreen(conn, "Chapa-Tela", 34, kItems);
  EXPECT_EQ(std::vector<int>(shown.begin() + kPrinted, shown.end()), std::vector<int>(kShown, 1));
  EXPECT_EQ(flags(conn, 34), std::vector<std::string>(kItems, "N"));
  std::vector<int> printed = tickets("Termica", 34, kPrinted);
  for (int i = 0; i < kPrinted; ++i) EXPECT_GE(printed[size_t(i)] - before[size_t(i)], 1) << i + 1;
  EXPECT_LE(sum(printed) - sum(before), kPrinted + 1);
}

// The page in headless Chromium, driven over the DevTools protocol by the test's own
// script (browser_screen.py, one scenario per run); its result, every step true. The
// screenshots are kept in build/artifacts/screens/.
namespace {

boost::json::object browse(const ServerProcess& srv, const std::string& args) {
  fs::create_directories(kShots);
  const fs::path out = srv.dir() / "browser.json";
  fs::remove(out);
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
  const std::string printed = run("python3 " DUNA_SOURCE_DIR "/tests/screens/browser_screen.py --url " + base +
                                  "/telas/Chapa-Tela/ --name Chapa-Tela --auth '" + kAuth + "' --shot-dir " + kShots +
                                  " --out " + out.string() + " " + args + " 2>&1");
  boost::json::object result;
  try {
    result = boost::json::parse(readAll(out)).as_object();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "no result: " << e.what() << "\n" << printed;
    return result;
  }
  EXPECT_EQ(result["ok"], true) << printed;
  EXPECT_FALSE(result["steps"].as_object().empty());
  for (const auto& [step, held] : result["steps"].as_object()) EXPECT_EQ(held, true) << step << "\n" << printed;
  std::printf("browser: %s\n", printed.c_str());
  return result;
}

std::string imprimirUrl(const ServerProcess& srv, int mesa) {
  return "'http://127.0.0.1:" + std::to_string(srv.port()) + "/gourmet/imprimiitens?codmesa=" + std::to_string(mesa) + "'";
}

// Rows of the table's entries on Chapa-Tela: {not ready, ready}.
std::pair<int, int> readiness(db::Connection& conn, int mesa) {
  const auto r = conn.query("SELECT COUNT(*) - COUNT(PRONTO), COUNT(PRONTO) FROM DUNA_TELA_ITEM WHERE TELA = 'Chapa-Tela' "
                            "AND COD_MESA = :M",
                            {{"M", mesa}});
  return {r.rows.at(0).at(0).asInt32(), r.rows.at(0).at(1).asInt32()};
}

}  // namespace

// Touch: the item shows within 2 s of imprimiitens without a reload; an item tapped is
// crossed off and back; the heading tapped clears the card; Recall brings it back.
TEST_F(ScreenRouting, ThePageInABrowser) {
  addItems(conn, 21, 2, 41, "sem cebola, bem passado");
  addItems(conn, 22, 1, 41);
  auto srv = startServer(database);
  // A card that waits since long before: shown as late beside the new one.
  ASSERT_EQ(imprimir(srv->port(), 22), OK);
  conn.execute("UPDATE DUNA_TELA_ITEM SET ENVIADO = DATEADD(-25 MINUTE TO CURRENT_TIMESTAMP) WHERE COD_MESA = 22");
  const fs::path shot = fs::path(kShots) / "screen_touch_1280x800.png";
  auto result = browse(*srv, "--trigger " + imprimirUrl(*srv, 21) + " --expect 'Mesa 21' --shot " + shot.string());
  ASSERT_TRUE(result["times"].is_array()) << boost::json::serialize(result);
  const auto& first = result["times"].as_array().at(0).as_object();
  EXPECT_LT(first.at("seconds").to_number<double>(), 2.0);
  EXPECT_EQ(first.at("reply"), boost::json::value(OK));
  EXPECT_GT(fs::file_size(shot), 10000u);
  // The card came back: its items are not ready, and printed once.
  EXPECT_EQ(readiness(conn, 21), std::make_pair(2, 0));
  EXPECT_EQ(flags(conn, 21), std::vector<std::string>(2, "N"));
}

// A bump bar, no click first: the digits, arrows, Home and End select; the same digit
// twice, Enter and Space bump (the database has them ready); R and Backspace bring back
// the last bumped, then the one before; "?" lists every key, "T" the totals.
TEST_F(ScreenRouting, ThePageWorkedByABumpBar) {
  conn.execute("INSERT INTO ACADPROD (CODIGO, NOME, GRUPO) VALUES (51, 'Batata frita', 1)");
  addItems(conn, 61, 2, 41, "sem cebola");
  addItems(conn, 62, 2, 41, "bem passado");
  addItems(conn, 63, 2, 41, "sem cebola");
  addItems(conn, 64, 2, 51);
  auto srv = startServer(database);
  for (int mesa = 61; mesa <= 64; ++mesa) ASSERT_EQ(imprimir(srv->port(), mesa), OK);
  auto result = browse(*srv, "--scenario keys");
  ASSERT_TRUE(result["bumped"].is_array()) << boost::json::serialize(result);
  const auto& bumped = result["bumped"].as_array();
  ASSERT_EQ(bumped.size(), 3u);
  EXPECT_EQ(result["audio_state"], "running");
  // The first bumped stays ready; the two brought back are open again.
  EXPECT_EQ(readiness(conn, int(bumped[0].as_int64())), std::make_pair(0, 2));
  EXPECT_EQ(readiness(conn, int(bumped[1].as_int64())), std::make_pair(2, 0));
  EXPECT_EQ(readiness(conn, int(bumped[2].as_int64())), std::make_pair(2, 0));
  // Totals of the open cards (two items of 2 each), per product, its observations grouped.
  std::map<int, std::string> obs{{61, "sem cebola"}, {62, "bem passado"}, {63, "sem cebola"}, {64, ""}};
  obs.erase(int(bumped[0].as_int64()));
  std::map<std::string, int> sem;
  int produto = 0, batata = 0;
  for (const auto& [mesa, o] : obs) {
    (mesa == 64 ? batata : produto) += 4;
    if (!o.empty()) sem[o] += 4;
  }
  // The observations: the most first, then by name.
  std::vector<std::pair<int, std::string>> grouped;
  for (const auto& [o, n] : sem) grouped.emplace_back(-n, o);
  std::sort(grouped.begin(), grouped.end());
  std::string expected = std::to_string(produto) + "×\nProduto 1\n";
  for (const auto& [n, o] : grouped) expected += (expected.back() == '\n' ? "" : "; ") + std::to_string(-n) + "× " + o;
  const std::string totals(result["totals"].as_string());
  EXPECT_NE(totals.find(expected), std::string::npos) << totals << "\nwanted: " << expected;
  if (batata) EXPECT_NE(totals.find(std::to_string(batata) + "×\nBatata frita"), std::string::npos) << totals;
}

// 30 cards at 800x480: every card not on the page is named by the cue, the shown ones
// fit whole, a 20-item card goes on in the next column with its heading, a card of 70
// minutes reads "1 h 10", a long unbroken word wraps; a new card is announced (on
// another page: the cue counts it) and the page keys reach every card.
TEST_F(ScreenRouting, ThirtyCardsOnASmallScreen) {
  constexpr int kCards = 30, kLong = 30, kNew = 99;
  for (int mesa = 1; mesa <= kCards; ++mesa)
    addItems(conn, mesa, mesa == kLong ? 20 : 1 + mesa % 3, 41,
             mesa == 5 ? "SEMGLUTENSEMLACTOSESEMAMENDOIMSEMOVOSEMCAMARAOSEMNOZESSEMSOJASEMGERGELIMSEMMOSTARDA" : "");
  addItems(conn, kNew, 2, 41);
  auto srv = startServer(database);
  for (int mesa = 1; mesa <= kCards; ++mesa) ASSERT_EQ(imprimir(srv->port(), mesa), OK);
  conn.execute("UPDATE DUNA_TELA_ITEM SET ENVIADO = DATEADD(-70 MINUTE TO CURRENT_TIMESTAMP) WHERE COD_MESA = 1");
  conn.execute("UPDATE DUNA_TELA_ITEM SET ENVIADO = DATEADD(-6 MINUTE TO CURRENT_TIMESTAMP) WHERE COD_MESA IN (2, 3)");
  auto result = browse(*srv, "--scenario many --size 800x480 --long-table " + std::to_string(kLong) + " --new-table " +
                                 std::to_string(kNew) + " --trigger " + imprimirUrl(*srv, kNew));
  ASSERT_TRUE(result["new_card_seconds"].is_number()) << boost::json::serialize(result);
  EXPECT_LT(result["new_card_seconds"].to_number<double>(), 2.0);
  EXPECT_EQ(result["trigger_reply"], boost::json::value(OK));
  EXPECT_EQ(readiness(conn, kNew), std::make_pair(2, 0));
}

// What the cards' items carry: on the station a cancelled item (its MESA_ITEM row
// deleted) struck through and said, a ready one crossed off, the yellow and red
// thresholds; on the station whose queue fails "ticket não impresso"; on the expo each
// item with its station, ticked where ready, a card ready everywhere drawn complete.
// The failing station taken out of [TELAS]: its open page says "Tela não encontrada".
TEST_F(ScreenRouting, WhatTheCardsCarry) {
  constexpr int kCancelled = 71, kComplete = 72, kWarned = 73, kLate = 74;
  addItems(conn, kCancelled, 2, 41);
  conn.execute("INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD, QUANTIDADE, OBS, IMPRIMIR) VALUES (:M, 3, 43, 1, '', 'S')",
               {{"M", kCancelled}});
  for (int mesa : {kComplete, kWarned, kLate}) addItems(conn, mesa, 1, 41);
  auto srv = startServer(database, "Chapa-Tela=\r\nConfeitaria=Termica\r\nBolos=Falha\r\nExpo=*\r\n");
  imprimir(srv->port(), kCancelled);  // the ticket on the failing queue is reported; the items are on their screens
  for (int mesa : {kComplete, kWarned, kLate}) ASSERT_EQ(imprimir(srv->port(), mesa), OK);
  conn.execute("DELETE FROM MESA_ITEM WHERE COD_MESA = :M AND SEQ_ITEM = 2", {{"M", kCancelled}});
  conn.execute("UPDATE DUNA_TELA_ITEM SET ENVIADO = DATEADD(-6 MINUTE TO CURRENT_TIMESTAMP) WHERE COD_MESA = :M", {{"M", kWarned}});
  conn.execute("UPDATE DUNA_TELA_ITEM SET ENVIADO = DATEADD(-12 MINUTE TO CURRENT_TIMESTAMP) WHERE COD_MESA = :M", {{"M", kLate}});
  const auto idOf = [&](const std::string& column, int mesa) {
    return std::to_string(conn.query("SELECT MIN(" + column + ") FROM DUNA_TELA_ITEM WHERE TELA = 'Chapa-Tela' AND "
                                     "COD_MESA = :M AND SEQ_ITEM = 1",
                                     {{"M", mesa}})
                              .rows.at(0).at(0).asInt64());
  };
  const std::vector<std::string> auth{"Authorization: " + kAuth};
  ASSERT_EQ(request(srv->port(), "POST", "/telas/Chapa-Tela/itens/" + idOf("ID", kCancelled) + "/pronto/", auth).status, 200);
  ASSERT_EQ(request(srv->port(), "POST", "/telas/Chapa-Tela/cartoes/" + idOf("CARTAO", kComplete) + "/pronto/", auth).status,
            200);
  const std::string base = "http://127.0.0.1:" + std::to_string(srv->port());
  auto result = browse(*srv, "--scenario marks --station Chapa-Tela --ticket-station Bolos --tables " +
                                 std::to_string(kCancelled) + "," + std::to_string(kComplete) + "," +
                                 std::to_string(kWarned) + "," + std::to_string(kLate) + " --ticket-url " + base +
                                 "/telas/Bolos/ --expo-url " + base + "/telas/Expo/ --remove \"sed -i '/^Bolos=/d' " +
                                 (srv->dir() / "srvdunapedido.ini").string() + "\"");
  ASSERT_TRUE(result["removed_seconds"].is_number()) << boost::json::serialize(result);
  EXPECT_LT(result["removed_seconds"].to_number<double>(), 2.0);
}

// Firebird frozen: a tapped card stays, marked, the banner says the database is out;
// once it runs again the page shows what the database holds. The server stopped: the
// banner says so, and a tap is refused and undone.
TEST(ScreenRoutingFirebird, ThePageDuringAnOutage) {
  PrivateFirebird fb;
  TestDatabase database(fb.server(), true);
  db::Connection conn([&](db::ConnectionSettings& s) { s = database.settings(); });
  fillCatalog(conn);
  addItems(conn, 51, 1, 41);
  addItems(conn, 52, 2, 41);
  auto srv = startServer(database);
  ASSERT_EQ(imprimir(srv->port(), 51), OK);
  ASSERT_EQ(imprimir(srv->port(), 52), OK);
  auto result = browse(*srv, "--scenario outage --tap-table 51 --server-pid " + std::to_string(srv->pid()) +
                                 " --freeze '" + fb.command("freeze") + "' --thaw '" + fb.command("thaw") + "'");
  ASSERT_TRUE(result["tapped_card_shown_after"].is_bool()) << boost::json::serialize(result);
  // What the page showed once the database was back is what the database holds.
  const auto [open, ready] = readiness(conn, 51);
  EXPECT_EQ(open + ready, 1);
  EXPECT_EQ(result["tapped_card_shown_after"].as_bool(), open == 1) << boost::json::serialize(result);
  EXPECT_EQ(readiness(conn, 52), std::make_pair(2, 0));  // the refused tap changed nothing
}
