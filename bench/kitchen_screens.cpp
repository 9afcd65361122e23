// Kitchen screens against printing, in the same run.
//
// 1. A table of 200 items routed to a screen, in one imprimiitens request, against the
//    same 200 items printed on the raw queue Termica (a listener stands for the thermal
//    printer): the reply's time of each (goal: the screen at least 20x faster). Each
//    side is timed three times (fresh tables), the median kept.
// 2. A new card reaching an open page: headless Chromium with the screen's page open
//    (tests/screens/browser_screen.py), 20 requests of one item each, the time from the
//    request to the card on the page (goal: median within 1 s).
// 3. A station's bump reaching the expo: the expo's live feed open on one server
//    process (a plain stream client), 20 cards of two stations each bumped at one
//    station through the same process and then through another one on the same
//    database; the time from the bump's request to the expo's state with that item
//    ready (goal: within 1 s from another process; the same process is the baseline).
// Needs the variables of scripts/services/firebird and scripts/services/cups: run
// bench/run_kitchen_print.sh screens.
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "screens/sse_client.h"
#include "support/firebird_test_db.h"
#include "support/http_client.h"
#include "support/run_command.h"
#include "support/server_process.h"

using namespace duna;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kItems = 200;
constexpr int kRounds = 3;
const std::string OK = "{\"MESSAGE\":\"OK\",  \"RESULT\":\"OK\"}";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
  test::TestDatabase db;
  db::Connection conn([&](db::ConnectionSettings& s) { s = db.settings(); });
  conn.execute("INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (1, 'Bar', 'Termica')");
  conn.execute("INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (2, 'Chapa', 'Chapa-Tela')");
  conn.execute("INSERT INTO ACADPROD (CODIGO, NOME, GRUPO) VALUES (42, 'Chopp', 1)");
  conn.execute("INSERT INTO ACADPROD (CODIGO, NOME, GRUPO) VALUES (43, 'X-Búrguer', 2)");
  conn.startTransaction();
  auto addTable = [&](int mesa, int prod, int items) {
    for (int s = 1; s <= items; ++s)
      conn.execute("INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD, QUANTIDADE, OBS) VALUES (:M, :S, :P, 2, :O)",
                   {{"M", mesa}, {"S", s}, {"P", prod}, {"O", s % 2 ? "Sem cebola" : ""}});
  };
  for (int r = 0; r < kRounds; ++r) {
    addTable(100 + r, 42, kItems);
    addTable(300 + r, 43, kItems);
  }
  for (int n = 1; n <= 40; ++n) addTable(n, 43, 1);
  addTable(99, 43, 1);
  conn.commit();

  test::ServerProcess server("[DUNA1]\r\nDatabase=" + db.location() + "\r\nUsuario=" + db.server().user +
                             "\r\nSenha=" + db.server().password + "\r\n[TELAS]\r\nChapa-Tela=\r\n");
  server.start();
  auto imprimir = [&](int mesa) {
    return test::request(server.port(), "GET", "/gourmet/imprimiitens?codmesa=" + std::to_string(mesa), {}, {}, 600).body;
  };
  bool ok = imprimir(99) == OK;  // the first request makes the screens' table and the ticket's connection

  std::vector<double> printed, screen;
  for (int r = 0; r < kRounds; ++r) {
    for (auto [mesa, into] : {std::pair{100 + r, &printed}, std::pair{300 + r, &screen}}) {
      const auto t0 = Clock::now();
      const std::string body = imprimir(mesa);
      into->push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      if (body != OK) {
        std::printf("table %d: the request failed: %s\n", mesa, body.c_str());
        ok = false;
      }
    }
  }
  const double p = median(printed), s = median(screen);
  std::printf("%d items, one request (median of %d): raw queue %.3f s, screen %.3f s; ratio %.1fx (goal >= 20x)\n",
              kItems, kRounds, p, s, p / s);
  ok = ok && p / s >= 20;

  // The page: 20 new cards on an empty screen, each timed from its request to the page;
  // put by this server (which tells its feed), then by another server process on the
  // same database (which the feed sees at its next look).
  conn.execute("UPDATE DUNA_TELA_ITEM SET PRONTO = CURRENT_TIMESTAMP");
  test::ServerProcess other("[DUNA1]\r\nDatabase=" + db.location() + "\r\nUsuario=" + db.server().user +
                            "\r\nSenha=" + db.server().password + "\r\n[TELAS]\r\nChapa-Tela=\r\n");
  other.start();
  const std::string page = "http://127.0.0.1:" + std::to_string(server.port()) + "/telas/Chapa-Tela/";
  for (const auto& [label, port, first] : {std::tuple{"the page's server", server.port(), 1},
                                           std::tuple{"another server process", other.port(), 21}}) {
    const std::string out = test::run("python3 " DUNA_SOURCE_DIR "/tests/screens/browser_screen.py --url " + page +
                                      " --trigger 'http://127.0.0.1:" + std::to_string(port) +
                                      "/gourmet/imprimiitens?codmesa={n}' --expect 'Mesa {n2}' --repeat 20 --first " +
                                      std::to_string(first) + " --shot /dev/null 2>&1");
    const size_t at = out.find("\"median_seconds\": ");
    if (at == std::string::npos) {
      std::printf("browser run failed: %s\n", out.c_str());
      return 1;
    }
    std::vector<double> secs;
    for (size_t p = out.find("\"seconds\": "); p != std::string::npos; p = out.find("\"seconds\": ", p + 1))
      secs.push_back(std::stod(out.substr(p + 11)));
    const double m = std::stod(out.substr(at + 18));
    std::printf("new card on an open page, put by %s (median of 20): %.3f s, slowest %.3f s (goal: median <= 1 s)\n",
                label, m, *std::max_element(secs.begin(), secs.end()));
    ok = ok && m <= 1.0;
  }

  // The expo: one request of two items (Chapa-Tela and Bar-Tela) per table; the Chapa
  // card bumped, timed until the expo's feed shows that table's Chapa item ready.
  const std::string expoIni = "[DUNA1]\r\nDatabase=" + db.location() + "\r\nUsuario=" + db.server().user +
                              "\r\nSenha=" + db.server().password +
                              "\r\n[TELAS]\r\nChapa-Tela=\r\nBar-Tela=\r\nExpo=*\r\n";
  conn.execute("INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (3, 'Bar', 'Bar-Tela')");
  conn.execute("INSERT INTO ACADPROD (CODIGO, NOME, GRUPO) VALUES (44, 'Suco', 3)");
  conn.execute("UPDATE DUNA_TELA_ITEM SET PRONTO = CURRENT_TIMESTAMP, SERVIDO = CURRENT_TIMESTAMP");
  test::ServerProcess expoServer(expoIni), stationServer(expoIni);
  expoServer.start();
  stationServer.start();
  test::SseClient expo(expoServer.port(), "/telas/Expo/eventos/");
  if (!expo.waitForText("event: estado", std::chrono::seconds(10))) {
    std::printf("the expo's feed did not start: %s\n", expo.text().c_str());
    return 1;
  }
  // Whether the expo's last state shows the table's Chapa item ready.
  const auto chapaReady = [&](int mesa) {
    const std::string data = expo.lastEvent("estado");
    if (data.empty()) return false;
    const boost::json::value state = boost::json::parse(data);
    for (const auto& c : state.as_object().at("cartoes").as_array()) {
      if (c.as_object().at("mesa").as_int64() != mesa) continue;
      for (const auto& it : c.as_object().at("itens").as_array())
        if (it.as_object().at("tela").as_string() == "Chapa-Tela") return it.as_object().at("pronto").as_bool();
    }
    return false;
  };
  std::vector<double> bySame, byOther;
  int mesa = 500;
  for (const auto& [label, port, into] : {std::tuple{"the expo's server", expoServer.port(), &bySame},
                                          std::tuple{"another server process", stationServer.port(), &byOther}}) {
    for (int n = 0; n < 20; ++n, ++mesa) {
      conn.startTransaction();
      conn.execute("INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD, QUANTIDADE, OBS) VALUES (:M, 1, 43, 1, '')",
                   {{"M", mesa}});
      conn.execute("INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD, QUANTIDADE, OBS) VALUES (:M, 2, 44, 1, '')",
                   {{"M", mesa}});
      conn.commit();
      test::request(port, "GET", "/gourmet/imprimiitens?codmesa=" + std::to_string(mesa), {}, {}, 60);
      const auto card = conn.query("SELECT CARTAO FROM DUNA_TELA_ITEM WHERE COD_MESA = :M AND TELA = 'Chapa-Tela'",
                                   {{"M", mesa}});
      const auto t0 = Clock::now();
      test::request(port, "POST", "/telas/Chapa-Tela/cartoes/" + std::to_string(card.rows.at(0).at(0).asInt64()) + "/pronto/");
      if (!expo.waitFor([&](const std::string&) { return chapaReady(mesa); }, std::chrono::seconds(10))) {
        std::printf("table %d: the bump did not reach the expo\n", mesa);
        ok = false;
        continue;
      }
      into->push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    (void)label;
  }
  if (bySame.empty() || byOther.empty()) return 1;
  const double same = median(bySame), elsewhere = median(byOther);
  std::printf("a station's bump on the expo (median of 20): through the expo's server %.3f s, through another "
              "server process %.3f s (slowest %.3f s); ratio %.1fx (goal: another process within 1 s)\n",
              same, elsewhere, *std::max_element(byOther.begin(), byOther.end()), elsewhere / same);
  ok = ok && *std::max_element(byOther.begin(), byOther.end()) <= 1.0;
  return ok ? 0 : 1;
}
