// Several servers on one database behind HAProxy (Debian's), as a shop with more than
// one machine runs them: handhelds post orders through the balancer while one server
// is killed and started again, and re-send what got no mapping. Nothing may be lost,
// nothing stored twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "dataset/dataset_json.h"
#include "dataset/mem_table.h"
#include "db/connection.h"
#include "support/error_log_entries.h"
#include "support/firebird_test_db.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

using namespace duna;
using namespace duna::test;
using namespace std::chrono_literals;

namespace {

// The path HAProxy asks each server for (option httpchk).
constexpr const char* kCheckPath = "/ready/";

// HAProxy in the foreground (-db) on a configuration of its own, stopped when the
// object goes.
class Balancer {
 public:
  Balancer(const std::vector<int>& serverPorts) : port_(freePort()), statsPort_(freePort()) {
    std::string cfg =
        "global\n  maxconn 512\n"
        "defaults\n  mode http\n  timeout connect 2s\n  timeout client 60s\n  timeout server 60s\n"
        "  retries 3\n  option redispatch\n"
        "frontend shop\n  bind 127.0.0.1:" + std::to_string(port_) + "\n  default_backend srvdunapedido\n"
        "backend srvdunapedido\n  balance roundrobin\n  option httpchk GET " + kCheckPath + "\n"
        "  http-check expect status 200\n  default-server inter 200ms fall 2 rise 2\n";
    for (size_t i = 0; i < serverPorts.size(); ++i)
      cfg += "  server s" + std::to_string(i + 1) + " 127.0.0.1:" + std::to_string(serverPorts[i]) + " check\n";
    cfg += "listen stats\n  bind 127.0.0.1:" + std::to_string(statsPort_) + "\n  stats enable\n  stats uri /stats\n";
    writeAll(dir_ / "haproxy.cfg", cfg);
    const std::string cfgPath = (dir_ / "haproxy.cfg").string(), logPath = (dir_ / "haproxy.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (FILE* f = std::fopen(logPath.c_str(), "ab")) {
        ::dup2(::fileno(f), 1);
        ::dup2(::fileno(f), 2);
      }
      ::execlp("haproxy", "haproxy", "-f", cfgPath.c_str(), "-db", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !listening(port_); ++i) std::this_thread::sleep_for(25ms);
    if (!listening(port_)) throw std::runtime_error("haproxy did not start: " + readAll(dir_ / "haproxy.log"));
  }
  ~Balancer() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) != pid_; ++i) std::this_thread::sleep_for(25ms);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }
  // Each server's state as HAProxy sees it ("UP", "DOWN", ...), by its name (s1...).
  std::map<std::string, std::string> states() const {
    std::map<std::string, std::string> out;
    const std::string csv = request(statsPort_, "GET", "/stats;csv", {}, {}, 5).body;
    for (size_t at = 0; at < csv.size();) {
      const size_t end = std::min(csv.find('\n', at), csv.size());
      const std::string line = csv.substr(at, end - at);
      at = end + 1;
      std::vector<std::string> f;
      for (size_t p = 0;; ) {
        const size_t c = line.find(',', p);
        f.push_back(line.substr(p, c == std::string::npos ? std::string::npos : c - p));
        if (c == std::string::npos) break;
        p = c + 1;
      }
      if (f.size() > 17 && f[0] == "srvdunapedido" && f[1].rfind("s", 0) == 0) out[f[1]] = f[17];
    }
    return out;
  }

 private:
  TempDir dir_;
  int port_, statsPort_;
  pid_t pid_ = -1;
};

template <class F>
bool waitFor(F done, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string param(const std::string& name, const std::string& text) {
  return "{\"ObjectType\":\"toParam\", \"Direction\":\"odIN\", \"Encoded\":\"true\", \"ValueType\":\"ovString\", \"" +
         name + "\":\"" + base64Encode(text) + "\"}";
}

// A one-row table of the dataset JSON format.
std::string oneRow(const std::vector<std::pair<FieldDef, FieldValue>>& columns) {
  TMemTable t;
  for (const auto& c : columns) t.addField(c.first);
  t.open();
  t.append();
  for (size_t i = 0; i < columns.size(); ++i) t.setValue(i, columns[i].second);
  return datasetToJson(t, {}, true);
}

// Handheld h's order n as it posts it: one order (its own code n, noted "hh<h>-<n>")
// with one item, as a multipart body.
std::string orderBatch(int h, int n) {
  const int64_t code = n, seller = h;
  const std::string order = oneRow({{{.name = "CODIGO", .type = DataType::Integer}, code},
                                    {{.name = "CLIENTE", .type = DataType::Integer}, seller},
                                    {{.name = "VENDEDOR", .type = DataType::Integer}, seller},
                                    {{.name = "DATA_OSPEDIDO", .type = DataType::DateTime}, {}},
                                    {{.name = "VLR_BRUTO", .type = DataType::Float}, 10.0},
                                    {{.name = "VLR_DESCONTO", .type = DataType::Float}, 0.0},
                                    {{.name = "OBSERVACAO", .type = DataType::String, .size = 500},
                                     "hh" + std::to_string(h) + "-" + std::to_string(n)}});
  const std::string item = oneRow({{{.name = "CODIGO_OSPEDIDO", .type = DataType::Integer}, code},
                                   {{.name = "SEQ_PRODUTO", .type = DataType::Integer}, int64_t{1}},
                                   {{.name = "COD_PRODUTO", .type = DataType::Integer}, int64_t{1}},
                                   {{.name = "QUANTIDADE", .type = DataType::Float}, 2.0},
                                   {{.name = "VLR_UNITARIO", .type = DataType::Float}, 5.0},
                                   {{.name = "VLR_TOTAL", .type = DataType::Float}, 10.0}});
  return multipartBody("hh", {{"pedidos", param("pedidos", order)}, {"itens", param("itens", item)}});
}

// The mapping answered, or nothing (no reply, a balancer's error, Result null).
bool mapped(const HttpReply& r) {
  return r.status == 200 && r.body.find("\"Result\":\"") != std::string::npos;
}

}  // namespace

TEST(Balancer, AServerKilledAndStartedAgainLosesNoOrderAndStoresNoneTwice) {
  TestDatabase db;
  {
    db::Connection conn([&db](db::ConnectionSettings& s) { s = db.settings(); });
    conn.execute("INSERT INTO ACADPROD (CODIGO, NOME) VALUES (1, 'Arroz')");
    conn.execute("INSERT INTO ACADMEST (MST_CADS, MST_PROX) VALUES ('POS', 0)");
  }
  const auto& fb = db.server();
  const std::string ini =
      "[DUNA1]\r\nDatabase=" + db.location() + "\r\nUsuario=" + fb.user + "\r\nSenha=" + fb.password + "\r\n";
  std::vector<int> ports{freePort(), freePort(), freePort()};
  std::vector<std::unique_ptr<ServerProcess>> servers;
  auto serverOn = [&](int port) {
    return std::make_unique<ServerProcess>(ini + "[SERVER]\r\nPorta=" + std::to_string(port) + "\r\n", port);
  };
  for (int p : ports) {
    servers.push_back(serverOn(p));
    servers.back()->start();
  }
  Balancer haproxy(ports);
  ASSERT_TRUE(waitFor([&] { return haproxy.states() == std::map<std::string, std::string>{
                                       {"s1", "UP"}, {"s2", "UP"}, {"s3", "UP"}}; },
                      10s));

  // Each handheld posts its orders one after another; an order without a mapping is
  // sent again, as it is, until one comes (the handheld keeps it as unsent). Every
  // fifth order's first sending loses its reply (the Wi-Fi drops right after sending):
  // the server may have stored it, and the re-send must not store it again.
  constexpr int kHandhelds = 6;
  std::atomic<bool> stop{false};
  std::atomic<int> posted{0}, resent{0};
  std::vector<int> ordersOf(kHandhelds, 0);
  std::vector<std::thread> handhelds;
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Join() {
      stop = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } join{stop, handhelds};
  for (int h = 0; h < kHandhelds; ++h)
    handhelds.emplace_back([&, h] {
      for (int n = 1; !stop; ++n) {
        const std::string body = orderBatch(h, n);
        const auto giveUp = std::chrono::steady_clock::now() + 60s;
        for (bool first = true;; first = false) {
          if (!first) ++resent;
          HttpReply r;
          if (first && n % 5 == 0) {
            const std::string bytes = "POST /forcavendas/postpedido HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                      "Content-Type: multipart/form-data; boundary=hh\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            if (const int fd = connectTo(haproxy.port(), 5); fd >= 0) {
              ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
              ::close(fd);
            }
            std::this_thread::sleep_for(20ms);
            continue;
          }
          try {
            r = request(haproxy.port(), "POST", "/forcavendas/postpedido",
                        {"Content-Type: multipart/form-data; boundary=hh"}, body, 30);
          } catch (const std::exception&) {
          }
          if (mapped(r)) break;
          if (std::chrono::steady_clock::now() > giveUp) return;  // counted as lost below
          std::this_thread::sleep_for(50ms);
        }
        ordersOf[size_t(h)] = n;
        ++posted;
        std::this_thread::sleep_for(10ms);
      }
    });

  // With orders flowing, server 2 dies at once (no time to answer what it holds), and
  // is started again on its port.
  ASSERT_TRUE(waitFor([&] { return posted >= 60; }, 60s)) << "orders do not go through the balancer";
  // Every batch a server refused, from its error log (the killed server's is read
  // before its folder goes): the servers' batches wait for each other's commits and
  // are stored; none may end on a row that another of them holds.
  std::vector<std::string> refused;
  auto noteRefused = [&refused](const ServerProcess& s) {
    for (std::string& e : errorLogEntries(s.dir() / "SRVERRO"))
      if (e.rfind("Falha \"PostPedido\"", 0) == 0) refused.push_back(std::move(e));
  };
  const pid_t victim = servers[1]->pid();
  ::kill(victim, SIGKILL);
  servers[1]->stop();  // reaps it
  noteRefused(*servers[1]);
  EXPECT_TRUE(waitFor([&] { return haproxy.states()["s2"] == "DOWN"; }, 10s)) << "s2 never went DOWN";
  const int beforeRestart = posted;
  servers[1] = serverOn(ports[1]);
  servers[1]->start();
  EXPECT_TRUE(waitFor([&] { return haproxy.states()["s2"] == "UP"; }, 10s)) << "s2 never came back UP";
  // The restarted server takes orders again.
  EXPECT_TRUE(waitFor([&] {
    return request(ports[1], "GET", "/metrics/").body.find("srvdunapedido_orders_stored_total 0\n") ==
           std::string::npos;
  }, 30s));
  EXPECT_TRUE(waitFor([&] { return posted >= beforeRestart + 60; }, 60s));
  stop = true;
  for (auto& t : handhelds) t.join();

  // Every order the handhelds hold as sent is stored, once.
  db::Connection conn([&db](db::ConnectionSettings& s) { s = db.settings(); });
  std::map<std::string, int64_t> stored;
  for (const auto& row : conn.query("SELECT OBSERVACAO, COUNT(*) FROM OSPEDIDO GROUP BY OBSERVACAO").rows)
    stored[row.at(0).asString()] = row.at(1).asInt64();
  int lost = 0, twice = 0, total = 0;
  for (int h = 0; h < kHandhelds; ++h)
    for (int n = 1; n <= ordersOf[size_t(h)]; ++n) {
      ++total;
      const auto it = stored.find("hh" + std::to_string(h) + "-" + std::to_string(n));
      if (it == stored.end()) ++lost;
      else if (it->second > 1) ++twice;
    }
  std::printf("balancer: %d orders sent by %d handhelds, %d re-sends, %d lost, %d stored twice\n", total, kHandhelds,
              resent.load(), lost, twice);
  EXPECT_GE(total, 120);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(twice, 0);
  for (const auto& s : servers) noteRefused(*s);
  EXPECT_TRUE(refused.empty()) << refused.size() << " batches refused, the first: " << refused.front();
}
