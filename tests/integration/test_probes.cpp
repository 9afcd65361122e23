// The operator's probes on the real program: /ready/ and /health/ against the real
// Firebird server (and a private one frozen with SIGSTOP) and a print system that is
// not there; HEAD and OPTIONS on every kind of path.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "db/connection.h"
#include "integration/operator_support.h"
#include "support/firebird_test_db.h"
#include "support/http_client.h"
#include "support/private_firebird.h"
#include "support/server_process.h"

using namespace duna;
using namespace duna::test;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void execute(const TestDatabase& db, const std::string& sql) { directConnection(db).execute(sql); }

// The print system the program talks to, for the life of the object (the program
// inherits the variable).
class CupsServerVariable {
 public:
  explicit CupsServerVariable(const std::string& value) {
    if (const char* v = std::getenv("CUPS_SERVER")) old_ = v;
    ::setenv("CUPS_SERVER", value.c_str(), 1);
  }
  ~CupsServerVariable() {
    if (old_.empty()) ::unsetenv("CUPS_SERVER");
    else ::setenv("CUPS_SERVER", old_.c_str(), 1);
  }

 private:
  std::string old_;
};

}  // namespace

// A shop without kitchen printers and without CUPS is healthy and ready; once a group
// names a printer, health fails on printing while ready stays 200. HEAD answers what
// GET answers without the body; failing probes leave one journal line per change.
TEST(Probes, ReadyAndHealthOfAShopWithoutPrinters) {
  TestDatabase db;
  CupsServerVariable noCups("127.0.0.1:" + std::to_string(freePort()));
  ServerProcess srv(databaseIni(db));
  srv.captureStderr();
  srv.start();
  const int port = srv.port();

  for (const char* path : {"/ready/", "/health/"}) {
    SCOPED_TRACE(path);
    const auto get = request(port, "GET", path);
    EXPECT_EQ(get.status, 200) << get.body;
    EXPECT_EQ(get.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_NE(get.body.find("\"database\":{\"ok\":true"), std::string::npos) << get.body;
    const auto head = request(port, "HEAD", path);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.header("Content-Type"), "application/json; charset=utf-8");
  }
  const auto health = request(port, "GET", "/health/");
  EXPECT_NE(health.body.find("\"status\":\"ok\""), std::string::npos) << health.body;
  EXPECT_NE(health.body.find("\"printing\":{\"ok\":true,\"detail\":\"not used: no product group names a printer\"}"),
            std::string::npos)
      << health.body;
  EXPECT_EQ(request(port, "GET", "/ready/").body.find("printing"), std::string::npos);

  execute(db, "INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (1, 'Cozinha', 'Cozinha')");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the kept answer
  for (int i = 0; i < 5; ++i) {
    const auto h = request(port, "GET", "/health/");
    EXPECT_EQ(h.status, 503) << h.body;
    EXPECT_NE(h.body.find("\"printing\":{\"ok\":false,\"detail\":\"CUPS cannot be reached"), std::string::npos) << h.body;
    EXPECT_EQ(request(port, "HEAD", "/health/").status, 503);
    EXPECT_EQ(request(port, "GET", "/ready/").status, 200);
  }
  const std::string err = srv.stderrText();
  EXPECT_EQ(countOf(err, "/health/"), 1u) << err;
  EXPECT_NE(err.find("srvdunapedido: /health/ now answers 503; FAIL printing: CUPS cannot be reached"), std::string::npos)
      << err;
  const auto metrics = request(port, "GET", "/metrics/");
  EXPECT_NE(metrics.body.find("srvdunapedido_http_replies_total{status=\"503\"} 10"), std::string::npos) << metrics.body;
  EXPECT_EQ(srv.stop(), 0);
}

// OPTIONS of every path, with or without Origin, answers 200 empty with the allow-origin
// header alone; a preflight from an origin [SERVER] Origens does not list is refused
// where the request could change state. HEAD of a path that runs an event or a pooler
// command answers 200 empty and runs nothing; HEAD of the status page, the probes, the
// screens' pages and the favicon answers what GET does, without the body.
TEST(Probes, OptionsAndHeadOnEveryKindOfPath) {
  const int port = freePort();
  ServerProcess srv("[SERVER]\r\nPorta=" + std::to_string(port) + "\r\nOrigens=http://painel.loja\r\n[TELAS]\r\nChapa=\r\n",
                    port);
  srv.start();
  struct Path {
    const char* path;
    bool changesState;
    bool headAsGet;  // HEAD answers GET's status and head; otherwise 200 empty
  };
  const Path paths[] = {
      {"/", false, true},
      {"/ready/", false, true},
      {"/health/", false, true},
      {"/metrics/", false, true},
      {"/favicon.ico", false, true},
      {"/telas/", false, true},
      {"/telas/Chapa/", false, true},
      {"/telas/screen.js", false, true},
      {"/telas/Chapa/itens/1/pronto/", true, true},
      {"/telas/Chapa/cartoes/1/voltar/", true, true},
      {"*", true, false},
      {"/forcavendas/postpedido", true, false},
      {"/gourmet/imprimiitens", true, false},
      {"/TdtmSrvRDW.dbRDW/ExecuteCommandJSON", true, false},
      {"/TdtmSrvRDW.dbRDW/GetTableNames", true, false},
      {"/x/nada", true, false},
  };
  const char* origins[] = {nullptr, "http://painel.loja", "http://outra.pagina"};
  for (const auto& p : paths) {
    for (const char* origin : origins) {
      SCOPED_TRACE(std::string(p.path) + " from " + (origin ? origin : "no origin"));
      std::vector<std::string> headers;
      if (origin) headers = {std::string("Origin: ") + origin, "Access-Control-Request-Method: POST"};
      const auto r = request(port, "OPTIONS", p.path, headers);
      const bool refused = origin && std::string(origin) == "http://outra.pagina" && p.changesState;
      EXPECT_EQ(r.status, refused ? 403 : 200) << r.raw.substr(0, 300);
      // The screens' paths name only an admitted origin; the wire's keep "*".
      const bool ownPath = std::string_view(p.path).rfind("/telas/", 0) == 0;
      const bool listed = origin && std::string(origin) == "http://painel.loja";
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), ownPath ? (listed ? origin : "") : "*");
      EXPECT_EQ(r.header("Allow"), "");
      if (!refused) {
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("Content-Length"), "0");
      }
    }
    SCOPED_TRACE(std::string("HEAD ") + p.path);
    const auto head = request(port, "HEAD", p.path);
    EXPECT_EQ(head.body, "");
    if (p.headAsGet) {
      const auto get = request(port, "GET", p.path);
      EXPECT_EQ(head.status, get.status);
      EXPECT_EQ(head.header("Access-Control-Allow-Origin"), get.header("Access-Control-Allow-Origin"));
      EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
      EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type"));
    } else {
      EXPECT_EQ(head.status, 200) << head.raw.substr(0, 300);
      EXPECT_EQ(head.header("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(head.header("Content-Length"), "0");
    }
  }
  EXPECT_EQ(srv.stop(), 0);
}

// Servers behind one balancer must read the same [IMPRESSAO] and [TELAS]: /health/ of
// each shows a digest of them. Written otherwise (comments, order, letter case of the
// names) they give the same digest; a server without [TELAS], or with another value,
// another.
TEST(Probes, HealthShowsADigestOfTheKitchenSettings) {
  auto digestOf = [](const std::string& sections) {
    const int port = freePort();
    ServerProcess srv("[SERVER]\r\nPorta=" + std::to_string(port) + "\r\n" + sections, port);
    srv.start();
    const auto health = request(port, "GET", "/health/");
    EXPECT_EQ(srv.stop(), 0);
    const std::string key = "\"settings\":{\"of\":\"[IMPRESSAO] [TELAS]\",\"sha256\":\"";
    const size_t at = health.body.find(key);
    EXPECT_NE(at, std::string::npos) << health.body;
    return at == std::string::npos ? std::string() : health.body.substr(at + key.size(), 64);
  };
  const std::string first = digestOf("[IMPRESSAO]\r\nEspera=5\r\nReserva.Chapa=Copa\r\n[TELAS]\r\nGrelha=\r\nBar=Copa\r\n");
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(digestOf("[telas]\r\n; as the other server, written otherwise\r\nbar = Copa\r\nGrelha=\r\n"
                     "[IMPRESSAO]\r\nRESERVA.CHAPA=Copa\r\nEspera=5\r\n"),
            first);
  EXPECT_NE(digestOf("[IMPRESSAO]\r\nEspera=5\r\nReserva.Chapa=Copa\r\n"), first);
  EXPECT_NE(digestOf("[IMPRESSAO]\r\nEspera=5\r\nReserva.Chapa=Copa\r\n[TELAS]\r\nGrelha=Chapa\r\nBar=Copa\r\n"),
            first);
}

// Probes share one check a second: forty probes from eight clients within two seconds
// attach to the database a few times, not forty. A frozen Firebird server (SIGSTOP)
// makes a probe answer 503 within the probe's limit, however long ConnectTimeout is,
// and the probes right after it get the same answer at once; thawed, they are 200 again.
TEST(Probes, SharedOnceASecondAndBoundedUnderAFrozenDatabase) {
  PrivateFirebird fb;
  TestDatabase db(fb.server(), true);
  execute(db, "CREATE SEQUENCE G_ATTACHES");
  execute(db,
          "CREATE TRIGGER T_ATTACHES ON CONNECT AS DECLARE N BIGINT; BEGIN N = GEN_ID(G_ATTACHES, 1); END");
  auto attaches = [&] {
    return directConnection(db).query("SELECT GEN_ID(G_ATTACHES, 0) FROM RDB$DATABASE").rows.at(0).at(0).asInt64();
  };
  ServerProcess srv(databaseIni(db, "ConnectTimeout=30\r\n"));
  srv.start();
  const int port = srv.port();

  const int64_t before = attaches();
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  const auto start = Clock::now();
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        ok += request(port, "GET", i % 2 ? "/ready/" : "/health/").status == 200;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    });
  for (auto& t : clients) t.join();
  const double took = since(start);
  const int64_t made = attaches() - before - 1;  // less the count's own attach
  EXPECT_EQ(ok.load(), 40);
  EXPECT_LE(made, static_cast<int64_t>(took) + 2) << "in " << took << " s";
  EXPECT_GE(made, 1);

  fb.run("freeze");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto t0 = Clock::now();
  const auto frozen = request(port, "GET", "/health/");
  const double first = since(t0);
  EXPECT_EQ(frozen.status, 503) << frozen.body;
  EXPECT_NE(frozen.body.find("\"database\":{\"ok\":false"), std::string::npos) << frozen.body;
  EXPECT_LT(first, 6.0);
  t0 = Clock::now();
  EXPECT_EQ(request(port, "GET", "/ready/").status, 503);
  EXPECT_EQ(request(port, "GET", "/health/").body, frozen.body);
  EXPECT_LT(since(t0), 0.9) << "the answer of the probe before was not kept";

  // Many at once past the kept answer: one check, every probe within the limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::vector<double> times(6);
  std::vector<int> statuses(6);
  clients.clear();
  for (size_t i = 0; i < times.size(); ++i)
    clients.emplace_back([&, i] {
      const auto s = Clock::now();
      statuses[i] = request(port, "GET", i % 2 ? "/ready/" : "/health/").status;
      times[i] = since(s);
    });
  for (auto& t : clients) t.join();
  for (size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(statuses[i], 503);
    EXPECT_LT(times[i], 6.0);
  }

  fb.run("thaw");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  bool back = false;
  for (int i = 0; i < 20 && !back; ++i) {
    back = request(port, "GET", "/ready/").status == 200;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(back);
  EXPECT_EQ(request(port, "GET", "/health/").status, 200);
  EXPECT_EQ(srv.stop(), 0);
}

// Another program of the same user that joins the port with SO_REUSEPORT after the start
// takes part of the connections: the server finds it within a few seconds, /ready/ and
// /health/ fail naming the port, and the journal gets one line; once it goes, they
// are 200 again.
TEST(Probes, AForeignListenerJoiningThePortIsFound) {
  TestDatabase db;
  const int port = freePort();
  // On one address, so that the other socket (on the same one) shares its connections
  // instead of taking all of them as the more particular listener.
  ServerProcess srv(databaseIni(db, "[SERVER]\r\nPorta=" + std::to_string(port) + "\r\nEndereco=127.0.0.1\r\n"), port);
  srv.captureStderr();
  srv.start();
  ASSERT_EQ(request(port, "GET", "/ready/").status, 200);

  const int fd = sharedPortListener("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  const auto joined = Clock::now();
  // It takes its share of the connections, and closes them unanswered.
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) ::close(c);
      }
    }
  });

  // Some connections now reach the other socket, which never answers: asked again until ours does.
  auto probe = [&](const std::string& path) {
    for (int i = 0; i < 50; ++i) {
      const int c = connectTo(port, 2);
      if (c < 0) continue;
      const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      ::send(c, req.data(), req.size(), MSG_NOSIGNAL);
      const HttpReply r = parseReply(readToEnd(c));
      ::close(c);
      if (r.status) return r;
    }
    return HttpReply{};
  };
  HttpReply ready;
  while (since(joined) < 8) {
    ready = probe("/ready/");
    if (ready.status == 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(ready.status, 503) << ready.body;
  EXPECT_LT(since(joined), 5.0);
  const std::string named = "\"listener\":{\"ok\":false,\"detail\":\"port " + std::to_string(port) + ": another program";
  EXPECT_NE(ready.body.find(named), std::string::npos) << ready.body;
  const HttpReply health = probe("/health/");
  EXPECT_EQ(health.status, 503);
  EXPECT_NE(health.body.find(named), std::string::npos) << health.body;
  // One line of the watch (the probes say when their answer changes, as always).
  EXPECT_EQ(countOf(srv.stderrText(), "srvdunapedido: port " + std::to_string(port) + ": another program listens on it too"), 1u)
      << srv.stderrText();

  done = true;
  other.join();
  ::close(fd);
  const auto left = Clock::now();
  while (since(left) < 8 && request(port, "GET", "/ready/").status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(request(port, "GET", "/ready/").status, 200);
  EXPECT_EQ(srv.stop(), 0);
}
