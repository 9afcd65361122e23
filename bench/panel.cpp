// The manager's page on a busy database, against the plain reading of the same rows.
//
// The database holds 37 days of 2,000 orders (3 items each, with their record of
// arrival) and 10,000 screen items a day (made ready 1 to 20 minutes after they were
// sent). Measured in the same run, on the same server program:
// 1. GET /painel/dados/ for today (goal: within 200 ms) and for the last 30 days (goal:
//    within 2 s), each the median of a few runs; the baseline is a direct client reading
//    the rows those figures are made of (the day's or the 30 days' orders, records and
//    screen items, plus the week before for the comparisons), on a kept attachment.
// 2. The page's first drawing in headless Chromium (tests/panel/browser_panel.py, at
//    390x844 and 1280x800; goal: within 1 s), beside the JSON's own time.
// Needs the DUNA_FB_* variables of scripts/services/firebird: run bench/run_panel.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "db/connection.h"
#include "orders/order_record.h"
#include "screens/screen_store.h"
#include "support/firebird_test_db.h"
#include "support/http_client.h"
#include "support/order_batch.h"
#include "support/run_command.h"
#include "support/server_process.h"

using namespace duna;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDays = 37, kOrdersPerDay = 2000, kItemsPerOrder = 3, kScreenItemsPerDay = 10000;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The numbers 0..9999 in a table of the benchmark's own, to make rows from.
void makeNumbers(db::Connection& conn) {
  conn.execute("CREATE TABLE BENCH_D10 (I INTEGER)");
  conn.execute("CREATE TABLE BENCH_N (I INTEGER)");
  for (int i = 0; i < 10; ++i) conn.execute("INSERT INTO BENCH_D10 VALUES (:I)", {{"I", i}});
  conn.execute("INSERT INTO BENCH_N SELECT A.I + 10 * B.I + 100 * C.I + 1000 * D.I FROM BENCH_D10 A, BENCH_D10 B, BENCH_D10 C, BENCH_D10 D");
}

// One day of orders and screen items, made inside the database.
void seedDay(db::Connection& conn, int offset, int firstCode) {
  const std::string day = "(CURRENT_DATE - " + std::to_string(offset) + ")";
  const std::string code = std::to_string(firstCode) + " + N.I";
  const std::string orders = " FROM BENCH_N N WHERE N.I < " + std::to_string(kOrdersPerDay);
  conn.startTransaction();
  conn.execute("INSERT INTO OSPEDIDO (CODIGO, VENDEDOR, DATA_OSPEDIDO, VLR_LIQUIDO) SELECT " + code + ", MOD(N.I, 9), " +
               day + ", 10" + orders);
  conn.execute("INSERT INTO OSPEITEM (CODIGO_OSPEDIDO, SEQ_PRODUTO, COD_PRODUTO, QUANTIDADE) SELECT " + code +
               ", S.I + 1, 1, 1 FROM BENCH_N N, BENCH_D10 S WHERE N.I < " + std::to_string(kOrdersPerDay) +
               " AND S.I < " + std::to_string(kItemsPerOrder));
  conn.execute("INSERT INTO SRVDUNA_PEDIDO_RECEBIDO (ASSINATURA, CODIGO_ANTIGO, CODIGO_NOVO, RECEBIDO_EM) SELECT 'b' || (" +
               code + "), " + code + ", " + code + ", DATEADD(SECOND, MOD(N.I * 37, 86400), CAST(" + day +
               " AS TIMESTAMP))" + orders);
  conn.execute(
      "INSERT INTO DUNA_TELA_ITEM (ID, TELA, CARTAO, COD_MESA, SEQ_ITEM, PRODUTO, QUANTIDADE, OBS, ENVIADO, PRONTO)\n"
      "SELECT NEXT VALUE FOR DUNA_TELA_ID, IIF(MOD(N.I, 3) = 0, 'Forno', 'Chapa'), " +
      std::to_string(offset) + " * 100000 + N.I / 3, MOD(N.I, 40), MOD(N.I, 7), 'Produto ' || MOD(N.I, 25), 1, '',\n"
      "DATEADD(SECOND, MOD(N.I * 7, 86400), CAST(" + day + " AS TIMESTAMP)),\n"
      "DATEADD(SECOND, MOD(N.I * 7, 86400) + 60 + MOD(N.I * 13, 1140), CAST(" + day + " AS TIMESTAMP))\n"
      "FROM BENCH_N N WHERE N.I < " + std::to_string(kScreenItemsPerDay));
  conn.commit();
}

// The rows the figures of `days` days up to today are made of, read by a direct client.
double directRead(db::Connection& conn, int days) {
  const auto t0 = Clock::now();
  const db::Params p{{"N", int32_t{days}}};
  const std::string from = "CURRENT_DATE - CAST(:N AS INTEGER) + 1", to = "CURRENT_DATE + 1";
  conn.startTransaction();
  conn.query("SELECT P.CODIGO, (SELECT COUNT(*) FROM OSPEITEM I WHERE I.CODIGO_OSPEDIDO = P.CODIGO) FROM OSPEDIDO P "
             "WHERE P.DATA_OSPEDIDO >= " + from + " AND P.DATA_OSPEDIDO < " + to, p);
  conn.query("SELECT CODIGO_NOVO, RECEBIDO_EM FROM SRVDUNA_PEDIDO_RECEBIDO WHERE RECEBIDO_EM >= " + from +
             " - 7 AND RECEBIDO_EM < " + to, p);
  conn.query("SELECT TELA, CARTAO, ENVIADO, PRONTO, PRODUTO FROM DUNA_TELA_ITEM WHERE ENVIADO >= " + from +
             " - 7 AND ENVIADO < " + to, p);
  conn.commit();
  return seconds(t0);
}

}  // namespace

int main() {
  test::TestDatabase db;
  db::Connection conn([&](db::ConnectionSettings& s) { s = db.settings(); });
  screens::ensureTables(conn);
  conn.execute(orders::kRecordCreate);
  conn.execute("INSERT INTO ACADMEST (MST_CADS, MST_PROX) VALUES ('POS', 0)");
  makeNumbers(conn);
  const auto seeding = Clock::now();
  for (int d = 0; d < kDays; ++d) seedDay(conn, d, 1 + d * kOrdersPerDay);
  std::printf("seeded %d days of %d orders and %d screen items in %.1f s\n", kDays, kOrdersPerDay, kScreenItemsPerDay,
              seconds(seeding));

  test::ServerProcess server("[DUNA1]\r\nDatabase=" + db.location() + "\r\nUsuario=" + db.server().user + "\r\nSenha=" +
                             db.server().password + "\r\n[TELAS]\r\nChapa=\r\nForno=\r\n");
  server.start();
  const std::string today = conn.query("SELECT CAST(CURRENT_DATE AS VARCHAR(10)) FROM RDB$DATABASE").rows.at(0).at(0).asString();
  const std::string first30 =
      conn.query("SELECT CAST(CURRENT_DATE - 29 AS VARCHAR(10)) FROM RDB$DATABASE").rows.at(0).at(0).asString();
  bool ok = true;
  auto dados = [&](const std::string& from) {
    const auto t0 = Clock::now();
    const auto r = test::request(server.port(), "GET", "/painel/dados/?de=" + from + "&ate=" + today, {}, {}, 120);
    const double s = seconds(t0);
    if (r.status != 200) {
      std::printf("dados failed: %d %s\n", r.status, r.body.substr(0, 300).c_str());
      ok = false;
    }
    return std::pair{s, r.body.size()};
  };
  dados(today);  // the first request attaches and reads the tables' shapes
  directRead(conn, 1);
  struct Row {
    const char* what;
    std::string from;
    int days, runs;
    double goal;
  };
  for (const Row& row : {Row{"1 day", today, 1, 7, 0.2}, Row{"30 days", first30, 30, 3, 2.0}}) {
    std::vector<double> http, direct;
    size_t bytes = 0;
    for (int i = 0; i < row.runs; ++i) {
      const auto [s, size] = dados(row.from);
      http.push_back(s);
      bytes = size;
      direct.push_back(directRead(conn, row.days));
    }
    const double h = median(http), d = median(direct);
    std::printf("%-8s JSON %7.1f ms (%zu bytes; goal %4.0f ms: %s), direct read of its rows %7.1f ms, ratio %.2f\n",
                row.what, h * 1000, bytes, row.goal * 1000, h <= row.goal ? "met" : "MISSED", d * 1000, h / d);
  }

  // The page's first drawing, beside the JSON's time.
  const test::TempDir work;
  test::writeAll(work / "pedido.txt", test::handheldBatchBody("hh0", 900001, 1, 2));
  const std::string out = test::run("python3 " DUNA_SOURCE_DIR "/tests/panel/browser_panel.py --base http://127.0.0.1:" +
                                    std::to_string(server.port()) + " --days " + today + " --shots " +
                                    (work / "shots").string() + " --post-body " + (work / "pedido.txt").string() +
                                    " 2>&1");
  for (const char* view : {"390x844", "1280x800"}) {
    const std::string key = std::string("\"") + view + "\": {\"first_draw_ms\": ";
    const size_t at = out.find(key);
    if (at == std::string::npos) {
      std::printf("browser run failed: %s\n", out.substr(0, 500).c_str());
      ok = false;
      continue;
    }
    const double ms = std::stod(out.substr(at + key.size()));
    std::printf("page at %-8s first drawing %7.1f ms after navigation (goal 1000 ms: %s)\n", view, ms,
                ms <= 1000 ? "met" : "MISSED");
  }
  const size_t live = out.find("\"live_seconds\": ");
  if (live != std::string::npos)
    std::printf("a new order on the open page after %.3f s\n", std::stod(out.substr(live + 16)));
  return ok ? 0 : 1;
}
