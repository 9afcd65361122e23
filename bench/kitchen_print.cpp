// Kitchen printing over HTTP against `lp` sending the same tickets.
//
// A table of 10 items on the raw queue (a listener stands for the thermal printer):
// the reply's time (goal: within 1.5 s), against a shell loop of `lp` sending the same
// 10 tickets ready made (their ESC/POS), measured in the same run just before (goal:
// at least 0.5x the loop's speed). Each item is claimed, laid out, sent, followed and
// marked before the next; the loop renders and follows nothing.
// With --large, also a table of 200 items on a PDF queue (cups-pdf) and one on the raw
// queue against a loop of 200 `lp` calls: tickets per second until CUPS has accepted
// the last job, and until the reply.
// Needs the variables of scripts/services/firebird and scripts/services/cups: run
// bench/run_kitchen_print.sh.
#include <cups/cups.h>

#include <QGuiApplication>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "kitchen/escpos.h"
#include "kitchen/ticket.h"
#include "support/firebird_test_db.h"
#include "support/run_command.h"
#include "support/server_process.h"

using namespace duna;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kItems = 200;

size_t jobCount(const std::string& queue, int which = CUPS_WHICHJOBS_ALL) {
  cups_job_t* jobs = nullptr;
  const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, which);
  cupsFreeJobs(n, jobs);
  return n < 0 ? 0 : size_t(n);
}

// Waits until the queue has nothing left to do, so one phase does not pay for another.
void drain(const std::string& queue) {
  for (int i = 0; i < 3000 && jobCount(queue, CUPS_WHICHJOBS_ACTIVE) > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Seconds until `count` more jobs exist on the queue, while `work` runs.
struct Timing {
  double accepted = 0, done = 0;
};
template <class F>
Timing timeJobs(const std::string& queue, size_t count, F&& work) {
  const size_t before = jobCount(queue);
  std::atomic<bool> finished{false};
  const auto start = Clock::now();
  Timing t;
  std::thread watcher([&] {
    while (jobCount(queue) < before + count && !finished)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    t.accepted = std::chrono::duration<double>(Clock::now() - start).count();
  });
  work();
  t.done = std::chrono::duration<double>(Clock::now() - start).count();
  finished = true;
  watcher.join();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  test::TestDatabase db;
  db::Connection conn([&](db::ConnectionSettings& s) { s = db.settings(); });
  conn.execute("INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (1, 'Cozinha', 'Cozinha')");
  conn.execute("INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (2, 'Bar', 'Termica')");
  conn.execute("INSERT INTO ACADPROD (CODIGO, NOME, GRUPO) VALUES (42, 'Pão de queijo', 1)");
  conn.execute("INSERT INTO ACADPROD (CODIGO, NOME, GRUPO) VALUES (43, 'Chopp', 2)");
  conn.startTransaction();
  auto addTable = [&](int mesa, int prod, int items) {
    for (int s = 1; s <= items; ++s)
      conn.execute("INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD, QUANTIDADE, OBS) VALUES (:M, :S, :P, 2, :O)",
                   {{"M", mesa}, {"S", s}, {"P", prod}, {"O", s % 2 ? "Sem cebola" : ""}});
  };
  addTable(100, 42, kItems);
  addTable(200, 43, kItems);
  addTable(300, 43, 10);
  addTable(301, 43, 10);
  conn.commit();

  test::ServerProcess server("[DUNA1]\r\nDatabase=" + db.location() + "\r\nUsuario=" + db.server().user +
                             "\r\nSenha=" + db.server().password + "\r\n");
  server.start();

  // The files lp sends: the same ticket, ready made.
  test::TempDir dir;
  kitchen::TicketContent c;
  c.codMesa = "MESA 100";
  c.sequencia = "SEQUENCIA 01";
  c.item = kitchen::TicketItem{42, QString::fromUtf8("Pão de queijo"), 2, "Sem cebola"};
  c.layoutTime = QDateTime::currentDateTime();
  const auto page = kitchen::layoutTicket(c);
  test::writeAll(dir / "ticket.pdf", kitchen::renderPdf(page).toStdString());
  test::writeAll(dir / "ticket.bin", kitchen::escPosTicket(kitchen::renderRaster(page)).toStdString());

  struct Queue {
    const char* name;
    int mesa;
    std::string lpArgs;
  } queues[] = {{"Cozinha", 100, "-o media=Custom.75x106.6mm '" + (dir / "ticket.pdf").string() + "'"},
                {"Termica", 200, "-o raw '" + (dir / "ticket.bin").string() + "'"}};
  bool ok = true;
  const bool large = argc > 1 && std::string(argv[1]) == "--large";
  if (large) std::printf("%-8s %-22s %10s %10s %12s\n", "queue", "sender", "accepted s", "reply s", "tickets/s");
  for (const auto& q : queues) {
    if (!large) break;
    drain(q.name);
    const Timing lp = timeJobs(q.name, kItems, [&] {
      test::run("for i in $(seq " + std::to_string(kItems) + "); do lp -d " + q.name + " " + q.lpArgs +
                " >/dev/null || exit 1; done");
    });
    drain(q.name);
    std::string body;
    const Timing ours = timeJobs(q.name, kItems, [&] {
      body = test::request(server.port(), "GET", "/gourmet/imprimiitens?codmesa=" + std::to_string(q.mesa), {}, {},
                           600)
                 .body;
    });
    if (body != "{\"MESSAGE\":\"OK\",  \"RESULT\":\"OK\"}") {
      std::printf("%s: the request failed: %s\n", q.name, body.c_str());
      ok = false;
    }
    std::printf("%-8s %-22s %10.2f %10s %12.1f\n", q.name, "lp loop", lp.accepted, "-", kItems / lp.accepted);
    std::printf("%-8s %-22s %10.2f %10.2f %12.1f\n", q.name, "imprimiitens", ours.accepted, ours.done,
                kItems / ours.accepted);
    std::printf("%-8s ratio to lp (accepted): %.2fx (goal >= 0.5x); by reply: %.2fx\n", q.name,
                lp.accepted / ours.accepted, lp.accepted / ours.done);
  }
  // Twice: the first print request of a fresh server also opens the ticket's connection
  // and loads the fonts.
  for (int mesa : {300, 301}) {
    drain("Termica");
    const Timing lp = timeJobs("Termica", 10, [&] {
      test::run("for i in $(seq 10); do lp -d Termica -o raw '" + (dir / "ticket.bin").string() +
                "' >/dev/null || exit 1; done");
    });
    drain("Termica");
    const auto t0 = Clock::now();
    const std::string body =
        test::request(server.port(), "GET", "/gourmet/imprimiitens?codmesa=" + std::to_string(mesa)).body;
    const double ours = std::chrono::duration<double>(Clock::now() - t0).count();
    if (body != "{\"MESSAGE\":\"OK\",  \"RESULT\":\"OK\"}") {
      std::printf("table %d: the request failed: %s\n", mesa, body.c_str());
      ok = false;
    }
    std::printf("10 items on the raw queue (table %d%s): reply in %.3f s (goal <= 1.5 s); lp loop of the same 10 "
                "tickets: %.3f s; ratio %.2fx (goal >= 0.5x)\n",
                mesa, mesa == 300 ? ", first request of the server" : "", ours, lp.accepted, lp.accepted / ours);
  }
  drain("Cozinha");
  return ok ? 0 : 1;
}
