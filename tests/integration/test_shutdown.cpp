// The end of the server program under load, against the real Firebird server: SIGTERM
// while queries and orders run ends it with status 0 (requests being answered are let
// finish, kept attachments and the client library closed in order); a second signal
// ends it at once. A print request on a slow printer (the test scheduler of
// scripts/services/cups and a test printer) finishes its ticket within a grace that
// covers Espera, or the exit status says it was abandoned.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "db/connection.h"
#include "pooler/pooler_client.h"
#include "support/fake_escpos_printer.h"
#include "support/firebird_test_db.h"
#include "support/order_batch.h"
#include "support/server_process.h"

using namespace duna;
using namespace duna::test;

namespace {

using Clock = std::chrono::steady_clock;

std::string iniFor(const TestDatabase& db) {
  const auto& s = db.server();
  return "[DUNA1]\r\nDatabase=" + db.location() + "\r\nUsuario=" + s.user + "\r\nSenha=" + s.password + "\r\n";
}

// A request to a program that may have closed its listener: status 0 when refused.
template <class F>
HttpReply orRefused(F&& send) {
  try {
    return send();
  } catch (const std::exception&) {
    return {};
  }
}

// One of the load's requests: a query, an insert, an order batch.
HttpReply mixedRequest(int port, int kind) {
  const std::vector<std::string> form = {"Content-Type: application/x-www-form-urlencoded"};
  const std::string statement = "Pooler=TdtmSrvRDW.dbRDW&Error=false&Result=&";
  switch (kind) {
    case 0:
      return request(port, "POST", "/TdtmSrvRDW.dbRDW/ExecuteCommandJSON", form,
                     statement + "Execute=false&SQL=SELECT%20*%20FROM%20RDB%24RELATIONS", 30);
    case 1:
      return request(port, "POST", "/TdtmSrvRDW.dbRDW/ExecuteCommandJSON", form,
                     statement + "Execute=true&SQL=INSERT%20INTO%20ACADGPRD%20(CODIGO)%20SELECT%20"
                                 "COALESCE(MAX(CODIGO)%2C0)%2B1%20FROM%20ACADGPRD", 30);
    default:
      return postEmptyBatch(port, 30);
  }
}

// A reply is either refused (the listener is closed) or whole: never cut short.
bool wholeOrRefused(const HttpReply& r) {
  if (r.status == 0) return true;
  const std::string length = r.header("Content-Length");
  return r.status == 200 && !length.empty() && std::stoul(length) == r.body.size();
}

}  // namespace

TEST(Shutdown, SigtermUnderMixedLoadEndsWithStatusZero) {
  TestDatabase database;
  constexpr int kRuns = 20;
  for (int run = 0; run < kRuns; ++run) {
    ServerProcess server(iniFor(database));
    server.captureStderr();
    server.start();
    const int port = server.port();
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, broken{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 6; ++c)
      clients.emplace_back([&, c] {
        for (int i = 0; !stop; ++i) {
          const HttpReply r = orRefused([&] { return mixedRequest(port, (c + i) % 3); });
          if (!wholeOrRefused(r)) ++broken;
          if (r.status == 200) ++answered;
          if (r.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
    // The signal comes at a different point of the load in each run.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 25 * (run % 8)));
    const auto t0 = Clock::now();
    ::kill(server.pid(), SIGTERM);
    const int status = server.waitExit(15000);
    const auto took = Clock::now() - t0;
    stop = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(status, 0) << "run " << run << ": " << server.stderrText();
    EXPECT_LT(took, std::chrono::seconds(5)) << "run " << run;
    EXPECT_EQ(broken.load(), 0) << "run " << run << ": replies cut short";
    EXPECT_GT(answered.load(), 0) << "run " << run << ": no request was answered before the stop";
    if (HasFailure()) break;
  }
}

// A request waiting on a row lock when SIGTERM comes is let finish (its client gets the
// reply) and the program then ends with status 0; a second SIGTERM while such a request
// still waits ends the program at once.
TEST(Shutdown, RunningRequestsFinishAndASecondSignalEndsAtOnce) {
  TestDatabase database;
  db::Connection holder([&](db::ConnectionSettings& s) { s = database.settings(); });
  holder.execute("INSERT INTO ACADGPRD (CODIGO, IMPRESSORA) VALUES (1, 'A')");
  auto updateHeldRow = [](int port) {
    return poolerCall(port, "ExecuteCommandJSON", statement("UPDATE ACADGPRD SET IMPRESSORA = 'B' WHERE CODIGO = 1", true));
  };

  for (bool second : {false, true}) {
    SCOPED_TRACE(second ? "second signal" : "one signal");
    ServerProcess server(iniFor(database));
    server.start();
    holder.startTransaction();
    holder.execute("UPDATE ACADGPRD SET IMPRESSORA = 'H' WHERE CODIGO = 1");
    auto waiting = std::async(std::launch::async, updateHeldRow, server.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the update did not wait";

    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.waitExit(700), -1) << "ended with a request still running";
    EXPECT_EQ(orRefused([&] { return request(server.port(), "GET", "/", {}, {}, 2); }).status, 0) << "still taking requests";
    if (second) {
      const auto t0 = Clock::now();
      ::kill(server.pid(), SIGTERM);
      EXPECT_NE(server.waitExit(3000), -1);
      EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
      holder.rollback();
      waiting.wait();
    } else {
      holder.rollback();
      const auto reply = waiting.get();
      EXPECT_EQ(reply.status, 200);
      EXPECT_FALSE(reply.error()) << reply.param("MessageError").value_or("");
      EXPECT_EQ(server.waitExit(5000), 0);
    }
  }
}

// SIGTERM while a thermal printer that takes one connection at a time prints a ticket
// that takes longer than 10 s: the grace covers the configured Espera, so the ticket in
// flight is finished and its item marked, the next item is not started (it stays
// pending and the reply says so), and the program ends with status 0. With a grace
// too short for it ([SERVER] EsperaParadaSeg=1) the request is abandoned, and the exit
// status (3) tells the service manager so.
TEST(Shutdown, APrintInFlightFinishesWithinTheGraceOrTheExitStatusSaysItWasAbandoned) {
  ::unsetenv("DISPLAY");  // headless: balloons go to stderr
  TestDatabase database;
  db::Connection conn([&](db::ConnectionSettings& s) { s = database.settings(); });
  conn.execute("INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (1, 'G1', 'Demorada')");
  conn.execute("INSERT INTO ACADPROD (CODIGO, NOME, GRUPO) VALUES (42, 'Produto 42', 1)");
  FakeEscPosPrinter printer;
  RawQueue queue("Demorada", printer.port());
  auto flags = [&](int mesa) {
    std::vector<std::string> out;
    for (const auto& r :
         conn.query("SELECT IMPRIMIR FROM MESA_ITEM WHERE COD_MESA=" + std::to_string(mesa) + " ORDER BY SEQ_ITEM").rows)
      out.push_back(r.at(0).asString());
    return out;
  };
  auto printing = [&] {  // the printer is taking a ticket's bytes
    for (const auto& e : std::filesystem::directory_iterator(printer.folder()))
      if (e.path().extension() == ".part") return true;
    return false;
  };
  const struct {
    const char* name;
    int printMs, espera;
    std::string server;  // more lines of [SERVER]
    int status;
    std::vector<std::string> flags;
  } cases[] = {
      {"grace from Espera", 11000, 12, "", 0, {"N", "S"}},
      {"grace too short", 4000, 5, "EsperaParadaSeg=1\r\n", 3, {"S", "S"}},
  };
  int mesa = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++mesa;
    printer.set("online one_at_a_time print_ms=" + std::to_string(c.printMs));
    for (int seq : {1, 2})
      conn.execute("INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD, QUANTIDADE, OBS, IMPRIMIR) VALUES "
                   "(:M, :S, 42, 1, '', 'S')",
                   {{"M", mesa}, {"S", seq}});
    const size_t kept = printerCaptures(printer.folder()).size();
    const int port = freePort();
    ServerProcess server(iniFor(database) + "[IMPRESSAO]\r\nEspera=" + std::to_string(c.espera) +
                             "\r\nEsperaStatusMs=300\r\n[SERVER]\r\nPorta=" + std::to_string(port) + "\r\n" +
                             c.server,
                         port);
    server.captureStderr();
    server.start();
    auto reply = std::async(std::launch::async, [&] {
      return orRefused([&] {
        return request(port, "GET", "/gourmet/imprimiitens?codmesa=" + std::to_string(mesa), {}, {}, 60);
      });
    });
    for (int i = 0; i < 500 && !printing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(printing()) << "the first ticket did not reach the printer";
    const auto t0 = Clock::now();
    ::kill(server.pid(), SIGTERM);
    const int status = server.waitExit(40000);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    const HttpReply r = reply.get();
    EXPECT_EQ(status, c.status) << server.stderrText();
    EXPECT_EQ(flags(mesa), c.flags);
    if (c.status == 0) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(base64Decode(r.body), "Falha \"Imprimir Itens\"\r\nO servidor está parando: 1 item não foi "
                                      "impresso e fica pendente para o próximo pedido da mesa");
    } else {
      EXPECT_EQ(r.status, 0) << "abandoned, yet answered";
      EXPECT_LT(took, 1 + 5 + 3) << "EsperaParadaSeg=1 did not bound the wait";
    }
    std::printf("[ figures  ] shutdown, %s: ended %.2f s after SIGTERM with status %d\n", c.name, took, status);
    // The ticket in flight comes out in any case (CUPS delivers it): once the printer is done, the next case.
    for (int i = 0; i < 1000 && printerCaptures(printer.folder()).size() < kept + 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(printerCaptures(printer.folder()).size(), kept + 1);
  }
}

// A statement that may run StatementTimeoutSec (20 s here) is let finish past the 10 s
// a stop used to give: SIGTERM while it waits on a row lock, the lock is let go 11 s
// later, the client gets its reply and the program ends with status 0.
TEST(Shutdown, TheGraceCoversStatementTimeoutSec) {
  TestDatabase database;
  db::Connection holder([&](db::ConnectionSettings& s) { s = database.settings(); });
  holder.execute("INSERT INTO ACADGPRD (CODIGO, IMPRESSORA) VALUES (1, 'A')");
  ServerProcess server(iniFor(database) + "StatementTimeoutSec=20\r\n");
  server.start();
  holder.startTransaction();
  holder.execute("UPDATE ACADGPRD SET IMPRESSORA = 'H' WHERE CODIGO = 1");
  auto waiting = std::async(std::launch::async, [port = server.port()] {
    return poolerCall(port, "ExecuteCommandJSON", statement("UPDATE ACADGPRD SET IMPRESSORA = 'B' WHERE CODIGO = 1", true));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the update did not wait";
  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.waitExit(11000), -1) << "ended with the statement still running";
  holder.rollback();
  const auto reply = waiting.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_FALSE(reply.error()) << reply.param("MessageError").value_or("");
  EXPECT_EQ(server.waitExit(5000), 0);
}
