// What asking a thermal printer for its status costs a ticket.
//
// One-item tables printed one request at a time on the raw queue Termica (the test
// printer of scripts/services/lib/raw_listener.py on loopback), alternately with the
// status asked before and after each ticket and with it turned off for that queue
// (Status.Termica=0, the baseline, same queue, same run). Figures: the median and the
// 90th percentile of each, and the difference of the medians (goal: at most 30 ms).
// Needs the variables of scripts/services/firebird and scripts/services/cups: run
// bench/run_kitchen_print.sh status.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "db/connection.h"
#include "support/firebird_test_db.h"
#include "support/server_process.h"

using namespace duna;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTickets = 200;
const std::string OK = "{\"MESSAGE\":\"OK\",  \"RESULT\":\"OK\"}";

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size())))];
}

}  // namespace

int main() {
  test::TestDatabase db;
  db::Connection conn([&](db::ConnectionSettings& s) { s = db.settings(); });
  conn.execute("INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (1, 'Bar', 'Termica')");
  conn.execute("INSERT INTO ACADPROD (CODIGO, NOME, GRUPO) VALUES (43, 'Chopp', 1)");
  conn.startTransaction();
  for (int mesa = 1; mesa <= 2 * kTickets + 2; ++mesa)
    conn.execute("INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD, QUANTIDADE, OBS) VALUES (:M, 1, 43, 2, 'x')",
                 {{"M", mesa}});
  conn.commit();

  const std::string base = "[DUNA1]\r\nDatabase=" + db.location() + "\r\nUsuario=" + db.server().user +
                           "\r\nSenha=" + db.server().password + "\r\n[IMPRESSAO]\r\nEspera=5\r\n";
  test::ServerProcess server(base);
  server.start();
  const std::string port = "[SERVER]\r\nPorta=" + std::to_string(server.port()) + "\r\n";
  auto configure = [&](bool status) {
    test::writeAll(server.dir() / "srvdunapedido.ini", base + (status ? "" : "Status.Termica=0\r\n") + port);
  };
  int failed = 0;
  // The reply's time of one table; nothing when the request failed (counted, not timed).
  auto print = [&](int mesa) -> std::optional<double> {
    const auto t0 = Clock::now();
    const auto r = test::request(server.port(), "GET", "/gourmet/imprimiitens?codmesa=" + std::to_string(mesa));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (r.body == OK) return ms;
    std::printf("table %d failed: %s\n", mesa, base64Decode(r.body).c_str());
    ++failed;
    return std::nullopt;
  };
  // Warm up: the first ticket opens the ticket's connection and loads the fonts.
  configure(true);
  print(2 * kTickets + 1);
  configure(false);
  print(2 * kTickets + 2);

  std::vector<double> with, without;
  for (int i = 0; i < kTickets; ++i) {
    // Alternate, so that whatever the machine does meanwhile weighs on both alike.
    const bool statusFirst = i % 2 == 0;
    for (bool status : {statusFirst, !statusFirst}) {
      configure(status);
      if (const auto ms = print(2 * i + (status ? 1 : 2))) (status ? with : without).push_back(*ms);
    }
  }
  const double mWith = percentile(with, 0.5), mWithout = percentile(without, 0.5);
  std::printf("%zu and %zu one-item tickets on the raw queue Termica (loopback test printer); %d requests failed\n",
              with.size(), without.size(), failed);
  if (with.empty() || without.empty()) return 1;
  std::printf("%-22s %12s %12s\n", "", "median ms", "p90 ms");
  std::printf("%-22s %12.2f %12.2f\n", "status off (baseline)", mWithout, percentile(without, 0.9));
  std::printf("%-22s %12.2f %12.2f\n", "status before+after", mWith, percentile(with, 0.9));
  std::printf("status adds %.2f ms per ticket (median; goal <= 30 ms); ratio %.3fx\n", mWith - mWithout,
              mWith / mWithout);
  return mWith - mWithout <= 30 ? 0 : 1;
}
