// The kitchen screens through the real server program over HTTP, against a real
// Firebird database: the JSON paths, the page, its live feed across processes, and
// the limits the feed keeps (workers, streams, the program's end).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <regex>
#include <thread>
#include <tuple>

#include "base/base64.h"
#include "base/json_writer.h"
#include "base/url_coding.h"
#include "db/connection.h"
#include "screens/sse_client.h"
#include "support/firebird_test_db.h"
#include "support/http_client.h"
#include "support/run_command.h"
#include "support/server_process.h"

using namespace duna;
using namespace duna::test;
using namespace std::chrono_literals;

namespace {

const std::string kAuth = "Basic " + base64Encode("cozinha:segredo");
const std::string kAuthHeader = "Authorization: " + kAuth;

std::string iniFor(const TestDatabase& db, int port, const std::string& server = {}) {
  const auto& s = db.server();
  return "[SERVER]\r\nPorta=" + std::to_string(port) + "\r\nUsuario=cozinha\r\nSenha=segredo\r\n" + server + "[DUNA1]\r\nDatabase=" + db.location() +
         "\r\nUsuario=" + s.user + "\r\nSenha=" + s.password +
         "\r\n[TELAS]\r\nChapa-Tela=\r\nConfeitaria-Pão=Cozinha\r\nAlertaMinutos=7\r\n";
}

HttpReply get(int port, const std::string& path) { return request(port, "GET", path, {kAuthHeader}); }
HttpReply post(int port, const std::string& path) { return request(port, "POST", path, {kAuthHeader}); }

// An entry put on a screen the way another server process would put it.
void putEntry(db::Connection& conn, const std::string& screen, int64_t card, int mesa, int seq,
              const std::string& produto, double qtd, const std::string& obs) {
  conn.execute(
      "INSERT INTO DUNA_TELA_ITEM (ID, TELA, CARTAO, COD_MESA, SEQ_ITEM, PRODUTO, QUANTIDADE, OBS, ENVIADO) "
      "VALUES (NEXT VALUE FOR DUNA_TELA_ID, :T, :C, :M, :S, :P, :Q, :O, CURRENT_TIMESTAMP)",
      {{"T", screen}, {"C", card}, {"M", mesa}, {"S", seq}, {"P", produto}, {"Q", qtd}, {"O", obs}});
  conn.execute("INSERT INTO DUNA_TELA_MUDANCA (ID, TELA, QUANDO) VALUES (NEXT VALUE FOR DUNA_TELA_MUDANCA_ID, :T, "
               "CURRENT_TIMESTAMP)",
               {{"T", screen}});
}

std::vector<int64_t> ids(const std::string& json) {
  std::vector<int64_t> out;
  static const std::regex item("\\{\"id\":([0-9]+),\"tela\"");
  for (std::sregex_iterator it(json.begin(), json.end(), item), end; it != end; ++it) out.push_back(std::stoll((*it)[1]));
  return out;
}

class Screens : public ::testing::Test {
 protected:
  std::unique_ptr<ServerProcess> server(const std::string& extra = {}) {
    const int port = freePort();
    auto s = std::make_unique<ServerProcess>(iniFor(database, port, extra), port);
    s->start();
    return s;
  }
  TestDatabase database;
  db::Connection conn{[this](db::ConnectionSettings& s) { s = database.settings(); }};
};

}  // namespace

TEST_F(Screens, JsonPathsAndPageBehindTheServersCredentials) {
  const auto srv = server();
  const int port = srv->port();

  // Every path asks for the credentials.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/telas/"}, {"GET", "/telas/Chapa-Tela/"}, {"GET", "/telas/Chapa-Tela/itens/"},
           {"GET", "/telas/Chapa-Tela/eventos/"}, {"GET", "/telas/Chapa-Tela/recentes/"},
           {"POST", "/telas/Chapa-Tela/itens/1/pronto/"}, {"POST", "/telas/Chapa-Tela/cartoes/1/voltar/"},
           {"GET", "/telas/screen.js"}})
    EXPECT_EQ(request(port, method, path).status, 401) << method << " " << path;

  // The tables are made at the first use.
  auto r = get(port, "/telas/Chapa-Tela/itens/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "{\"tela\":\"Chapa-Tela\",\"itens\":[]}");

  putEntry(conn, "Chapa-Tela", 900, 5, 3, "X-Búrguer", 2, "sem cebola");
  putEntry(conn, "Chapa-Tela", 900, 5, 4, "Batata", 1.5, "");
  putEntry(conn, "Chapa-Tela", 901, 12, 1, "Bife", 1, "mal passado");
  putEntry(conn, "Confeitaria-Pão", 902, 5, 5, "Pudim", 1, "");

  // Names compare as printer names do, and travel percent-encoded.
  r = get(port, "/telas/CHAPA-tela/itens/");
  ASSERT_EQ(r.status, 200);
  const auto chapa = ids(r.body);
  ASSERT_EQ(chapa.size(), 3u) << r.body;
  EXPECT_NE(r.body.find("\"cartao\":900,\"cod_mesa\":5,\"seq_item\":3,\"produto\":\"X-Búrguer\",\"quantidade\":2,"
                        "\"obs\":\"sem cebola\",\"enviado\":\"20"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("\"quantidade\":1.5"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"pronto\":null"), std::string::npos) << r.body;
  r = get(port, "/telas/Confeitaria-P%C3%A3o/itens/");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"tela\":\"Confeitaria-Pão\""), std::string::npos) << r.body;
  EXPECT_EQ(ids(r.body).size(), 1u);
  const int64_t pudim = ids(r.body).at(0);

  // Unknown screen, item or card; an item of another screen; a wrong method.
  EXPECT_EQ(get(port, "/telas/Nada/").status, 404);
  EXPECT_EQ(get(port, "/telas/Nada/itens/").status, 404);
  EXPECT_EQ(post(port, "/telas/Nada/itens/" + std::to_string(chapa[0]) + "/pronto/").status, 404);
  EXPECT_EQ(post(port, "/telas/Chapa-Tela/itens/999999/pronto/").status, 404);
  EXPECT_EQ(post(port, "/telas/Chapa-Tela/itens/abc/pronto/").status, 404);
  EXPECT_EQ(post(port, "/telas/Chapa-Tela/itens/" + std::to_string(pudim) + "/pronto/").status, 404);
  EXPECT_EQ(post(port, "/telas/Chapa-Tela/cartoes/999999/voltar/").status, 404);
  EXPECT_EQ(get(port, "/telas/Chapa-Tela/itens/" + std::to_string(chapa[0]) + "/pronto/").status, 405);
  // Without the last slash: sent to the path with it, the query kept (a GET as a GET,
  // any other method with its own).
  for (const auto& [method, path, status, location] : std::vector<std::tuple<std::string, std::string, int, std::string>>{
           {"GET", "/telas", 301, "/telas/"},
           {"GET", "/telas/Chapa-Tela", 301, "/telas/Chapa-Tela/"},
           {"HEAD", "/telas/Confeitaria-P%C3%A3o?x=1&y=%20", 301, "/telas/Confeitaria-P%C3%A3o/?x=1&y=%20"},
           {"POST", "/telas/Chapa-Tela", 308, "/telas/Chapa-Tela/"}}) {
    SCOPED_TRACE(method + " " + path);
    r = request(port, method, path, {kAuthHeader});
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.header("Location"), location);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(request(port, method, path).status, 401);  // behind the credentials like the rest
  }

  // One item ready, and back.
  r = post(port, "/telas/Chapa-Tela/itens/" + std::to_string(chapa[0]) + "/pronto/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("\"pronto\":null"), std::string::npos) << r.body;
  EXPECT_EQ(ids(get(port, "/telas/Chapa-Tela/itens/").body), (std::vector<int64_t>{chapa[1], chapa[2]}));
  EXPECT_EQ(post(port, "/telas/Chapa-Tela/itens/" + std::to_string(chapa[0]) + "/pronto/").status, 200);  // again: no change
  r = post(port, "/telas/Chapa-Tela/itens/" + std::to_string(chapa[0]) + "/voltar/");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"pronto\":null"), std::string::npos) << r.body;
  EXPECT_EQ(ids(get(port, "/telas/Chapa-Tela/itens/").body).size(), 3u);

  // A whole card ready: it is the latest cleared; back again.
  r = post(port, "/telas/Chapa-Tela/cartoes/900/pronto/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"alterados\":2"), std::string::npos) << r.body;
  EXPECT_EQ(ids(get(port, "/telas/Chapa-Tela/itens/").body), (std::vector<int64_t>{chapa[2]}));
  r = get(port, "/telas/Chapa-Tela/recentes/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("{\"tela\":\"Chapa-Tela\",\"cartoes\":[{\"id\":900,\"mesa\":5,"), 0u) << r.body;
  EXPECT_EQ(post(port, "/telas/Chapa-Tela/cartoes/900/voltar/").status, 200);
  EXPECT_EQ(ids(get(port, "/telas/Chapa-Tela/itens/").body).size(), 3u);
  EXPECT_EQ(get(port, "/telas/Chapa-Tela/recentes/").body,
            "{\"tela\":\"Chapa-Tela\",\"cartoes\":[],\"aviso_minutos\":5,\"alerta_minutos\":7,\"expo\":false}");

  // The pages: Brazilian Portuguese, their values in their data block (a name cannot
  // end it), their style and script from this server, nothing from elsewhere.
  const auto fromHere = [&](const std::string& page, const std::vector<std::pair<std::string, std::string>>& files) {
    for (const char* outside : {"http:", "https:", "//", "@import", "url("})
      EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    for (const auto& [file, type] : files) {
      SCOPED_TRACE(file);
      EXPECT_NE(page.find("=\"" + file + "\""), std::string::npos) << page;
      const auto f = get(port, "/telas/" + file.substr(file.rfind('/') + 1));
      EXPECT_EQ(f.status, 200);
      EXPECT_EQ(f.header("Content-Type"), type);
      EXPECT_GT(f.body.size(), 100u);
      for (const char* outside : {"http:", "https:", "@import", "url("})
        EXPECT_EQ(f.body.find(outside), std::string::npos) << outside;
    }
  };
  r = get(port, "/telas/chapa-tela/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<html lang=\"pt-BR\">"), std::string::npos);
  EXPECT_NE(r.body.find("<script id=\"dados\" type=\"application/json\">{\"tela\":\"Chapa-Tela\",\"aviso_minutos\":5,\"alerta_minutos\":7,\"expo\":false}"
                        "</script>"),
            std::string::npos)
      << r.body;
  fromHere(r.body, {{"../screen.css", "text/css; charset=UTF-8"}, {"../screen.js", "text/javascript; charset=UTF-8"}});
  EXPECT_NE(get(port, "/telas/screen.js").body.find("new EventSource(\"eventos/\")"), std::string::npos);
  r = get(port, "/telas/");
  EXPECT_NE(r.body.find("{\"telas\":[\"Chapa-Tela\",\"Confeitaria-Pão\"]}"), std::string::npos) << r.body;
  fromHere(r.body, {{"index.css", "text/css; charset=UTF-8"}, {"index.js", "text/javascript; charset=UTF-8"}});
  r = get(port, "/telas/%3C%2Fscript%3E%3Cb%3E/");
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("{\"tela\":\"\\u003c/script\\u003e\\u003cb\\u003e\",\"configurada\":false}"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("</script><b>"), std::string::npos) << r.body;
  EXPECT_EQ(post(port, "/telas/screen.js").status, 405);
  // A page is served only with its values: its file's name is taken for a screen's.
  EXPECT_EQ(get(port, "/telas/screen.html").header("Location"), "/telas/screen.html/");
  EXPECT_EQ(get(port, "/telas/screen.html/").status, 404);

  // The operator's paths: the screens listed, items made ready counted per screen.
  r = request(port, "GET", "/health/", {kAuthHeader});
  EXPECT_NE(r.body.find("\"screens\":{\"ok\":true,\"detail\":\"\\\"Chapa-Tela\\\" at /telas/Chapa-Tela/, "
                        "\\\"Confeitaria-Pão\\\" at /telas/Confeitaria-P%C3%A3o/ with tickets on \\\"Cozinha\\\"; "
                        "late after 7 min (yellow after 5); cleared cards kept 30 days\"}"),
            std::string::npos)
      << r.body;
  r = request(port, "GET", "/metrics/", {kAuthHeader});
  EXPECT_NE(r.body.find("srvdunapedido_screen_items_ready_total{tela=\"Chapa-Tela\"} 3\n"), std::string::npos) << r.body;
}

TEST_F(Screens, LiveFeedSeesOtherProcessesAndSurvivesRestarts) {
  auto a = server(), b = server();
  SseClient onA(a->port(), "/telas/Chapa-Tela/eventos/", kAuth), onB(b->port(), "/telas/chapa-tela/eventos/", kAuth);
  ASSERT_TRUE(onA.waitForText("event: estado\ndata: ", 5s)) << onA.text();
  ASSERT_TRUE(onB.waitForText("event: estado\ndata: ", 5s)) << onB.text();
  EXPECT_EQ(onA.text().find("HTTP/1.1 200 OK\r\n"), 0u);
  EXPECT_NE(onA.text().find("Content-Type: text/event-stream; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(onA.text().find("Content-Length"), std::string::npos);
  EXPECT_NE(onA.lastEvent("estado").find("\"cartoes\":[]"), std::string::npos) << onA.text();

  // An entry another process commits reaches both pages within a second.
  putEntry(conn, "Chapa-Tela", 700, 8, 1, "Omelete", 1, "");
  const auto put = std::chrono::steady_clock::now();
  for (SseClient* c : {&onA, &onB})
    EXPECT_TRUE(c->waitFor([](const std::string& t) { return t.find("\"produto\":\"Omelete\"") != std::string::npos; }, 1s))
        << c->text();
  EXPECT_LT(std::chrono::steady_clock::now() - put, 1500ms);

  // Made ready through one process: the other one's page loses the card.
  ASSERT_EQ(post(b->port(), "/telas/Chapa-Tela/cartoes/700/pronto/").status, 200);
  EXPECT_TRUE(onA.waitFor([&](const std::string&) { return onA.lastEvent("estado").find("\"cartoes\":[]") != std::string::npos; }, 1s))
      << onA.text();

  // The program's end closes its streams at once, and the restarted one shows what was kept.
  ASSERT_EQ(post(b->port(), "/telas/Chapa-Tela/cartoes/700/voltar/").status, 200);
  const auto stopAt = std::chrono::steady_clock::now();
  EXPECT_EQ(a->stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 3s);
  EXPECT_TRUE(onA.waitClosed(1s));
  auto again = server();
  SseClient fresh(again->port(), "/telas/Chapa-Tela/eventos/", kAuth);
  EXPECT_TRUE(fresh.waitForText("\"produto\":\"Omelete\"", 5s)) << fresh.text();
}

// A page that never reads its stream, from a socket with a small receive buffer: the
// reply's head is looked at without being taken (MSG_PEEK).
class SilentPage {
 public:
  SilentPage(int port, const std::string& path, const std::string& auth) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("cannot connect");
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + auth + "\r\n\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~SilentPage() { ::close(fd_); }
  // "HTTP/1.1 200" or "HTTP/1.1 503", left in the socket.
  std::string status(std::chrono::milliseconds limit) const {
    char buf[12];
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
      if (n == static_cast<ssize_t>(sizeof buf)) return std::string(buf, sizeof buf);
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }
  // The server reset the connection or closed it.
  bool ended() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP));
  }

 private:
  int fd_;
};

TEST_F(Screens, OpenPagesHoldNoWorkerAndAreBounded) {
  const auto srv = server("MaxWorkers=2\r\nWriteTimeoutSec=2\r\n");
  const int port = srv->port();
  // A screen whose state does not fit in a page's receive buffer (the tables are made at the first use).
  ASSERT_EQ(get(port, "/telas/Chapa-Tela/itens/").status, 200);
  conn.startTransaction();
  for (int i = 0; i < 300; ++i) putEntry(conn, "Chapa-Tela", 800 + i / 4, 1 + i / 4, i % 4 + 1, "Prato " + std::to_string(i), 1,
                                         std::string(400, 'o'));
  conn.commit();
  const std::string path = "/telas/Chapa-Tela/eventos/";

  // One client address holds at most half of the 64 places.
  std::vector<std::unique_ptr<SilentPage>> silent;
  int accepted = 0, refused = 0;
  for (int i = 0; i < 64; ++i) {
    silent.push_back(std::make_unique<SilentPage>(port, path, kAuth));
    const std::string status = silent.back()->status(10s);
    accepted += status == "HTTP/1.1 200";
    refused += status == "HTTP/1.1 503";
  }
  EXPECT_EQ(accepted, 32);
  EXPECT_EQ(refused, 32);
  // Another address still finds room, and two workers with 32 pages open still answer.
  SseClient other(port, path, kAuth, "127.0.0.2");
  EXPECT_TRUE(other.waitForText("event: estado", 5s)) << other.text().substr(0, 300);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(get(port, "/telas/Chapa-Tela/itens/").status, 200);

  // Pages that take none of their stream for WriteTimeoutSec lose it; the one that reads keeps it.
  const auto until = std::chrono::steady_clock::now() + 15s;  // WriteTimeoutSec and a loaded machine's delays
  auto endedCount = [&] {
    int n = 0;
    for (int i = 0; i < 64; ++i) n += silent[i]->ended();
    return n;
  };
  while (endedCount() < 64 && std::chrono::steady_clock::now() < until)
    other.waitFor([](const std::string&) { return false; }, 100ms);  // this page reads all the while
  EXPECT_EQ(endedCount(), 64);
  other.waitFor([](const std::string&) { return false; }, 200ms);
  EXPECT_FALSE(other.closed());
  silent.clear();
  // A small state again: the pages below read only the start of their streams.
  conn.execute("UPDATE DUNA_TELA_ITEM SET PRONTO = CURRENT_TIMESTAMP");

  // Every place taken by pages that read, from two addresses: the next is refused,
  // with the time to come back.
  std::vector<std::unique_ptr<SseClient>> pages;
  for (int i = 0; i < 63; ++i) {
    pages.push_back(std::make_unique<SseClient>(port, path, kAuth, i < 32 ? "127.0.0.1" : "127.0.0.2"));
    ASSERT_TRUE(pages.back()->waitForText("retry: ", 10s)) << i << " " << pages.back()->text().substr(0, 300);
  }
  SseClient full(port, path, kAuth, "127.0.0.3");
  ASSERT_TRUE(full.waitClosed(5s));
  EXPECT_EQ(full.text().find("HTTP/1.1 503 "), 0u) << full.text().substr(0, 300);
  EXPECT_NE(full.text().find("Retry-After: 5"), std::string::npos);
  // A page that goes frees its place (noticed by the server on its I/O thread: on a
  // busy machine that can take a moment, so a page refused meanwhile tries again).
  pages.pop_back();
  const auto again = std::chrono::steady_clock::now() + 5s;
  std::string last;
  bool admitted = false;
  while (!admitted && std::chrono::steady_clock::now() < again) {
    SseClient another(port, path, kAuth, "127.0.0.3");
    admitted = another.waitFor(
        [](const std::string& t) { return t.find("event: estado") != std::string::npos || t.find("HTTP/1.1 503 ") == 0; },
        5s) && another.text().find("event: estado") != std::string::npos;
    last = another.text().substr(0, 300);
    if (!admitted) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(admitted) << last;
  pages.clear();
}

// Screens whose names the database cannot hold (a letter its WIN1252 lacks; longer than
// the column) beside a good one: the start and --check say which and why; at run time
// those screens show their own failure while the good one goes on.
TEST_F(Screens, ABadScreenNameBesideAGoodOne) {
  const std::string cyrillic = "Кухня";
  const std::string longName(130, 'L');
  const int port = freePort();
  ServerProcess srv(iniFor(database, port) + cyrillic + "=\r\n" + longName + "=\r\n", port);
  srv.captureStderr();
  srv.start();
  SseClient good(port, "/telas/Chapa-Tela/eventos/", kAuth);
  SseClient letters(port, "/telas/" + percentEncode(cyrillic) + "/eventos/", kAuth);
  SseClient length(port, "/telas/" + longName + "/eventos/", kAuth);
  EXPECT_TRUE(good.waitForText("event: estado", 5s)) << good.text();
  EXPECT_TRUE(letters.waitForText("event: falha", 5s)) << letters.text();
  EXPECT_TRUE(length.waitForText("event: falha", 5s)) << length.text();
  EXPECT_EQ(letters.text().find("event: estado"), std::string::npos);

  // A change on the good screen reaches its page; the others keep their failure.
  putEntry(conn, "Chapa-Tela", 600, 3, 1, "Omelete", 1, "");
  EXPECT_TRUE(good.waitForText("\"produto\":\"Omelete\"", 2s)) << good.text();
  EXPECT_EQ(good.text().find("event: falha"), std::string::npos) << good.text();
  length.waitFor([](const std::string&) { return false; }, 500ms);
  EXPECT_EQ(length.text().find("event: estado"), std::string::npos);

  const std::string refused = "FAIL screen names: \"" + cyrillic + "\": the database cannot hold the name";
  const std::string tooLong = "\"" + longName + "\": the name has 130 characters; the database holds 120";
  const std::string started = srv.stderrText();
  EXPECT_NE(started.find(refused), std::string::npos) << started;
  EXPECT_NE(started.find(tooLong), std::string::npos) << started;
  const std::string checked = run("QT_QPA_PLATFORM=offscreen " + (srv.dir() / "srvdunapedido").string() + " --check 2>&1");
  EXPECT_NE(checked.find(refused), std::string::npos) << checked;
  EXPECT_NE(checked.find(tooLong), std::string::npos) << checked;
  EXPECT_EQ(checked.find("\"Chapa-Tela\": the"), std::string::npos) << checked;
}

// Every control character, quotes and a closing script tag in a product name, an
// observation and a screen's name: each JSON text of ours about them reads back, whole,
// under a strict parser, and the page draws the card in Chromium. Then, in the same
// browser holding the server's credentials, a page of another site posts to the screen
// (no-cors, no preflight): refused with 403 after the credentials passed, and the card
// stays as it was; the screen's own page's post runs.
TEST_F(Screens, HostileTextsAndPagesOfOtherSites) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  const std::string produto = "X-Búrguer" + controls + "\"'\\</script><b>negrito</b>";
  const std::string obs = "sem cebola" + controls + "</script><script>alert(1)</script>";
  const std::string screen = "Bar \"</script>";
  const int port = freePort();
  ServerProcess srv(iniFor(database, port) + screen + "=\r\n", port);
  srv.start();
  const std::string base = "/telas/" + percentEncode(screen) + "/";
  ASSERT_EQ(get(port, base + "itens/").status, 200);  // the tables are made
  putEntry(conn, screen, 900, 5, 1, produto, 1, obs);
  putEntry(conn, screen, 901, 6, 1, "Batata", 1, "");
  putEntry(conn, screen, 902, 7, 1, "Bife", 1, "");
  ASSERT_EQ(post(port, base + "cartoes/902/pronto/").status, 200);

  auto strict = [](const std::string& text) {
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    EXPECT_FALSE(ec) << ec.message() << ": " << text;
    return v;
  };
  const auto items = strict(get(port, base + "itens/").body);
  ASSERT_TRUE(items.is_object());
  EXPECT_EQ(items.at("tela").as_string(), screen);
  bool found = false;
  for (const auto& it : items.at("itens").as_array())
    if (it.at("cartao").as_int64() == 900) {
      found = true;
      EXPECT_EQ(it.at("produto").as_string(), produto);
      EXPECT_EQ(it.at("obs").as_string(), obs);
    }
  EXPECT_TRUE(found);
  const auto recent = strict(get(port, base + "recentes/").body);
  EXPECT_EQ(recent.at("tela").as_string(), screen);
  SseClient feed(port, base + "eventos/", kAuth);
  ASSERT_TRUE(feed.waitFor([&](const std::string&) { return !feed.lastEvent("estado").empty(); }, 5s)) << feed.text();
  const auto state = strict(feed.lastEvent("estado"));
  EXPECT_EQ(state.at("tela").as_string(), screen);
  EXPECT_NE(feed.lastEvent("estado").find(jsonText(boost::json::string(produto))), std::string::npos);
  const auto health = strict(request(port, "GET", "/health/", {kAuthHeader}).body);
  EXPECT_NE(std::string(health.at("screens").at("detail").as_string()).find(screen), std::string::npos);

  auto replies = [&](int status) {
    const std::string m = get(port, "/metrics/").body;
    const std::string key = "srvdunapedido_http_replies_total{status=\"" + std::to_string(status) + "\"} ";
    const size_t at = m.find(key);
    return at == std::string::npos ? 0 : std::stoll(m.substr(at + key.size()));
  };
  auto ready = [&](int card) {
    return !conn.query("SELECT 1 FROM DUNA_TELA_ITEM WHERE CARTAO = :C AND PRONTO IS NOT NULL", {{"C", card}}).rows.empty();
  };
  const int64_t refusedBefore = replies(403);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const std::string out =
      run("python3 " DUNA_SOURCE_DIR "/tests/screens/cross_site.py --url 'http://cozinha:segredo@127.0.0.1:" +
          std::to_string(port) + base + "' --expect 'Mesa 05' --attack '" + origin + base +
          "cartoes/902/voltar/' --own '" + origin + base + "cartoes/901/pronto/' 2>&1");
  const auto result = strict(out);
  ASSERT_TRUE(result.is_object()) << out;
  EXPECT_TRUE(result.at("ok").as_bool()) << out;
  EXPECT_NE(std::string(result.at("card_text").as_string()).find("</script>"), std::string::npos) << out;
  EXPECT_TRUE(ready(902)) << "the other site's post brought the card back";
  // The form's post came with the browser's credentials (past them: no 401) and met the
  // origin rule; the fetch before it may or may not carry them (Chromium keeps them per site).
  EXPECT_GE(replies(403), refusedBefore + 1);
  EXPECT_NE(std::string(result.at("attack").as_string()).find("Pages of another origin may not change anything here"),
            std::string::npos)
      << out;
  EXPECT_TRUE(ready(901)) << "the page's own post did not run";
}
