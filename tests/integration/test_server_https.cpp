// HTTPS on the real program, with real TLS clients (curl, openssl s_client, Python's
// ssl, Chromium): every kind of path with the server's own certificate pinned, the
// protocols and resumption, the handshake's time limit, plain HTTP on the HTTPS port,
// a certificate of the shop's own changed while the server runs, and --check.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/base64.h"
#include "db/connection.h"
#include "integration/operator_support.h"
#include "support/firebird_test_db.h"
#include "support/http_client.h"
#include "support/run_command.h"
#include "support/server_process.h"

using namespace duna;
using namespace duna::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kReadTimeoutSec = 2;

std::string sh(const std::string& cmd) { return run(cmd + " 2>&1"); }

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string serverIni(int port, int httpsPort, const std::string& more = {}) {
  return "[SERVER]\r\nPorta=" + std::to_string(port) + "\r\nPortaHttps=" + std::to_string(httpsPort) +
         "\r\nEndereco=127.0.0.1\r\nReadTimeoutSec=" + std::to_string(kReadTimeoutSec) + "\r\n" + more;
}

// The certificate's SHA-256 fingerprint and its key's pin, as the tools print them.
std::string fingerprintOf(const fs::path& cert) {
  const std::string out = sh("openssl x509 -noout -fingerprint -sha256 -in " + cert.string());
  const size_t eq = out.find('=');
  return eq == std::string::npos ? out : trimmed(out.substr(eq + 1));
}
std::string pinOf(const fs::path& cert) {
  return trimmed(sh("openssl x509 -in " + cert.string() +
                    " -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64"));
}

// curl over HTTPS trusting exactly this certificate (and its key, pinned).
std::string curlHttps(const fs::path& cert, const std::string& args) {
  return sh("curl -sS --max-time 20 --cacert " + cert.string() + " --pinnedpubkey 'sha256//" + pinOf(cert) + "' " + args);
}

// What s_client says of one connection: the request sent and the reply, with its summary.
std::string sClient(int port, const std::string& options, const std::string& request = "GET / HTTP/1.0\r\n\r\n") {
  return sh("printf '" + request + "' | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
            " -servername localhost -ign_eof " + options);
}

uint64_t metric(const std::string& metrics, const std::string& line) {
  const size_t at = metrics.find("\n" + line + " ");
  return at == std::string::npos ? 0 : std::stoull(metrics.substr(at + line.size() + 2));
}

std::string metricsOf(int port) { return request(port, "GET", "/metrics/").body; }

// A self-signed certificate of the shop's own, made by openssl for `name`, `days` long.
void makeCertificate(const fs::path& cert, const fs::path& key, const std::string& name, int days = 365) {
  sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key.string() + " -out " +
     cert.string() + " -days " + std::to_string(days) + " -subj /CN=" + name + " -addext subjectAltName=DNS:" + name);
}

// One whose time is over: valid through 2020 (openssl ca, which takes the dates).
void makeExpiredCertificate(const fs::path& cert, const fs::path& key) {
  const fs::path d = cert.parent_path() / "ca";
  fs::create_directories(d);
  writeAll(d / "index.txt", "");
  writeAll(d / "serial", "01\n");
  writeAll(d / "ca.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + (d / "index.txt").string() + "\nserial=" +
                             (d / "serial").string() + "\nnew_certs_dir=" + d.string() +
                             "\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n");
  sh("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key.string() + " -out " +
     (d / "r.csr").string() + " -subj /CN=localhost && openssl ca -batch -config " + (d / "ca.cnf").string() +
     " -selfsign -keyfile " + key.string() + " -in " + (d / "r.csr").string() + " -out " + cert.string() +
     " -startdate 20200101000000Z -enddate 20201231000000Z");
}

}  // namespace

// The status page, an event, the pooler and a kitchen screen's page with its stream in
// Chromium, all over HTTPS with the certificate the server made for itself pinned; its
// fingerprint is the one --check and /health/ give. HTTP still serves beside it.
TEST(Https, EveryKindOfPathWithTheServersOwnCertificate) {
  TestDatabase db;
  {
    auto conn = directConnection(db);
    conn.execute("INSERT INTO ACADGPRD (CODIGO, NOME, IMPRESSORA) VALUES (1, 'Chapa', 'Chapa-Tela')");
    conn.execute("INSERT INTO ACADPROD (CODIGO, NOME, GRUPO) VALUES (41, 'Produto 1', 1)");
    conn.execute("INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD, QUANTIDADE, OBS, IMPRIMIR) VALUES "
                 "(21, 1, 41, 2, '', 'S')");
  }
  const int port = freePort(), httpsPort = freePort();
  ServerProcess srv(databaseIni(db, serverIni(port, httpsPort) + "[TELAS]\r\nChapa-Tela=\r\n"), port);
  srv.captureStderr();
  srv.start();
  const fs::path cert = srv.dir() / "srvdunapedido.crt", key = srv.dir() / "srvdunapedido.key";
  ASSERT_TRUE(fs::exists(cert)) << srv.stderrText();
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  const std::string text = sh("openssl x509 -noout -text -in " + cert.string());
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:localhost"), std::string::npos) << text;
  EXPECT_NE(text.find("IP Address:127.0.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos) << text;
  const std::string fp = fingerprintOf(cert);
  ASSERT_EQ(fp.size(), 95u) << fp;
  const std::string check = sh("CUPS_SERVER=127.0.0.1:1 QT_QPA_PLATFORM=offscreen " + (srv.dir() / "srvdunapedido").string() + " --check");
  EXPECT_NE(check.find("ok   https: port " + std::to_string(httpsPort) + ", certificate \"" + cert.string() +
                       "\" SHA-256 " + fp),
            std::string::npos) << check;

  const std::string base = "https://localhost:" + std::to_string(httpsPort);
  EXPECT_EQ(curlHttps(cert, base + "/"), "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"/><title>srvDunaPedido</title>"
                                         "</head><body><h1>Server DUNA Pedido</h1><h2>Status - Online</h2></body></html>\r\n");
  EXPECT_EQ(request(port, "GET", "/").status, 200);  // HTTP beside it
  // The pooler: a statement and its answer.
  const std::string pooler = curlHttps(cert, base + "/GetTableNames --data 'Pooler=TdtmSrvRDW.dbRDW&Error=false&Result='");
  const size_t resultAt = pooler.find("\"Result\":\"");
  ASSERT_NE(resultAt, std::string::npos) << pooler;
  const std::string tables = base64Decode(pooler.substr(resultAt + 10, pooler.find('"', resultAt + 10) - resultAt - 10));
  EXPECT_NE(tables.find("ACADPROD\r\n"), std::string::npos) << tables;
  // Python's ssl trusting the same file: the health report names the fingerprint.
  const std::string health = sh("python3 -c \"import ssl, urllib.request; c = ssl.create_default_context(cafile='" +
                                cert.string() + "'); print(urllib.request.urlopen('" + base +
                                "/health/', context=c, timeout=20).read().decode())\"");
  EXPECT_NE(health.find(fp), std::string::npos) << health;
  // The screen's page and its stream in Chromium, its key pinned; the event that puts
  // the item on it goes over HTTPS too.
  const fs::path shot = srv.dir() / "screen_https.png", out = srv.dir() / "browser.json";
  const std::string browser =
      sh("python3 " DUNA_SOURCE_DIR "/tests/screens/browser_screen.py --url " + base + "/telas/Chapa-Tela/ --trigger '" +
         base + "/gourmet/imprimiitens?codmesa=21' --expect 'Mesa 21' --repeat 1 --shot " + shot.string() + " --out " +
         out.string() + " --spki " + pinOf(cert) + " --cafile " + cert.string());
  const std::string result = readAll(out);
  EXPECT_NE(result.find("\"ok\": true"), std::string::npos) << browser << result;
  EXPECT_NE(result.find("{\\\"MESSAGE\\\":\\\"OK\\\",  \\\"RESULT\\\":\\\"OK\\\"}"), std::string::npos) << result;
  // The item went to the screen: the event ran.
  EXPECT_EQ(directConnection(db).query("SELECT IMPRIMIR FROM MESA_ITEM WHERE COD_MESA = 21").rows.at(0).at(0).asString(), "N");

  // A second start takes the same certificate.
  srv.stop();
  srv.start();
  EXPECT_EQ(fingerprintOf(cert), fp);
  EXPECT_EQ(curlHttps(cert, "-o /dev/null -w '%{http_code}' " + base + "/"), "200");
  EXPECT_EQ(srv.stop(), 0);
}

// TLS 1.2 and 1.3 only; a session resumed by its ticket (TLS 1.3 and 1.2); plain HTTP
// on the HTTPS port answered 400 and closed; a TLS client on the HTTP port closed while
// HTTP goes on; Porta=0 leaves HTTPS alone. Each counted in the metrics.
TEST(Https, ProtocolsResumptionAndTheWrongClientOnEachPort) {
  const int port = freePort(), httpsPort = freePort();
  ServerProcess srv(serverIni(port, httpsPort), port);
  srv.start();
  const fs::path cert = srv.dir() / "srvdunapedido.crt";
  for (const char* old : {"-tls1", "-tls1_1"}) {
    SCOPED_TRACE(old);
    const std::string out = sClient(httpsPort, std::string(old) + " -cipher DEFAULT@SECLEVEL=0");
    EXPECT_EQ(out.find("Status - Online"), std::string::npos) << out;
    EXPECT_NE(out.find("alert protocol version"), std::string::npos) << out;
  }
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    const fs::path session = srv.dir() / "session.pem";
    const std::string first = sClient(httpsPort, std::string(version) + " -CAfile " + cert.string() + " -sess_out " + session.string());
    EXPECT_NE(first.find("New, TLSv1."), std::string::npos) << first;
    EXPECT_NE(first.find("Verify return code: 0 (ok)"), std::string::npos) << first;
    EXPECT_NE(first.find("Status - Online"), std::string::npos) << first;
    const std::string again = sClient(httpsPort, std::string(version) + " -CAfile " + cert.string() + " -sess_in " + session.string());
    EXPECT_NE(again.find("Reused, TLSv1."), std::string::npos) << again;
    EXPECT_NE(again.find("Status - Online"), std::string::npos) << again;
  }
  // Plain HTTP where HTTPS is served: a short text, and the end.
  const HttpReply plain = request(httpsPort, "GET", "/");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Bad request: this port speaks HTTPS only (https://)");
  EXPECT_EQ(plain.header("Content-Length"), std::to_string(plain.body.size()));
  // TLS where HTTP is served: closed; HTTP answers on.
  const std::string onHttp = sClient(port, "");
  EXPECT_NE(onHttp.find("no peer certificate available"), std::string::npos) << onHttp;
  EXPECT_NE(onHttp.find("SSL handshake has read 0 bytes"), std::string::npos) << onHttp;
  EXPECT_EQ(request(port, "GET", "/").status, 200);
  const std::string m = metricsOf(port);
  EXPECT_GE(metric(m, "srvdunapedido_tls_handshakes_total"), 4u) << m;
  EXPECT_EQ(metric(m, "srvdunapedido_tls_resumed_total"), 2u) << m;
  EXPECT_EQ(metric(m, "srvdunapedido_tls_handshake_failures_total{kind=\"version\"}"), 2u) << m;
  EXPECT_EQ(metric(m, "srvdunapedido_tls_handshake_failures_total{kind=\"plain_http\"}"), 1u) << m;
  EXPECT_EQ(srv.stop(), 0);

  // HTTP off, HTTPS on.
  const int alone = freePort();
  ServerProcess httpsOnly("[SERVER]\r\nPorta=0\r\nPortaHttps=" + std::to_string(alone) + "\r\nEndereco=127.0.0.1\r\n", alone);
  httpsOnly.start();
  EXPECT_EQ(curlHttps(httpsOnly.dir() / "srvdunapedido.crt", "-o /dev/null -w '%{http_code}' https://localhost:" +
                                                                  std::to_string(alone) + "/"),
            "200");
  EXPECT_EQ(httpsOnly.stop(), 0);
}

// The handshake has the head's time limit: a connection that sends nothing, and one
// that sends its ClientHello a byte at a time, are ended within ReadTimeoutSec. 2,000
// idle connections (half of them after their handshake) hold little and slow nothing,
// and are all closed after the limit.
TEST(Https, HandshakeTimeLimitAndTwoThousandIdleConnections) {
  if (!openFilesAtLeast(2100)) GTEST_SKIP() << "needs 2,100 open files";
  const int port = freePort(), httpsPort = freePort();
  ServerProcess srv(serverIni(port, httpsPort), port);
  srv.start();
  const fs::path cert = srv.dir() / "srvdunapedido.crt";
  const std::string script = "python3 " DUNA_SOURCE_DIR "/tests/integration/tls_clients.py ";
  for (const char* kind : {"silent", "trickle"}) {
    SCOPED_TRACE(kind);
    const double took = std::stod(sh(script + kind + " " + std::to_string(httpsPort)));
    EXPECT_GT(took, kReadTimeoutSec - 0.5);
    EXPECT_LT(took, kReadTimeoutSec + 1.5);
  }
  const std::string m = metricsOf(port);
  EXPECT_EQ(metric(m, "srvdunapedido_tls_handshake_failures_total{kind=\"timeout\"}"), 2u) << m;

  const fs::path go = srv.dir() / "go";
  FILE* clients = ::popen((script + "idle " + std::to_string(httpsPort) + " 2000 " + cert.string() + " " + go.string() +
                           " " + std::to_string(kReadTimeoutSec + 4) + " 2>&1")
                              .c_str(),
                          "r");
  ASSERT_NE(clients, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, clients), nullptr);
  EXPECT_STREQ(line, "open 2000\n");
  std::vector<double> ms;
  for (int i = 0; i < 9; ++i) {
    const auto t0 = Clock::now();
    EXPECT_EQ(curlHttps(cert, "-o /dev/null -w '%{http_code}' https://localhost:" + std::to_string(httpsPort) + "/"), "200");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  const long rss = residentKb(srv.pid());
  std::printf("2000 idle TLS connections: curl request median %.2f ms, worst %.2f ms; server RSS %.1f MB\n",
              ms[ms.size() / 2], ms.back(), rss / 1024.0);
  EXPECT_LT(ms[ms.size() / 2], 150.0);  // curl's own start and pinning included
  EXPECT_GT(rss, 0);
  // Under a sanitizer its shadow memory, and AddressSanitizer's quarantine of freed
  // memory (up to 256 MB), are resident too: the bound is the normal build's.
  if (!std::getenv("ASAN_OPTIONS") && !std::getenv("TSAN_OPTIONS")) EXPECT_LT(rss, 150 * 1024);
  writeAll(go, "go");
  ASSERT_NE(std::fgets(line, sizeof line, clients), nullptr);
  ::pclose(clients);
  EXPECT_STREQ(line, "closed 2000\n");
  EXPECT_EQ(srv.stop(), 0);
}

// A certificate of the shop's own (Certificado, ChavePrivada): served as given, and a
// new one written over it is served from the next connection on, without a restart; a
// new certificate whose key is not its own yet leaves the last good pair in service.
TEST(Https, TheShopsOwnCertificateChangedWhileServing) {
  TempDir files;
  const fs::path cert = files.path() / "loja.crt", key = files.path() / "loja.key";
  makeCertificate(cert, key, "localhost");
  const int port = freePort(), httpsPort = freePort();
  ServerProcess srv(serverIni(port, httpsPort, "Certificado=" + cert.string() + "\r\nChavePrivada=" + key.string() + "\r\n"), port);
  srv.captureStderr();
  srv.start();
  EXPECT_FALSE(fs::exists(srv.dir() / "srvdunapedido.crt"));
  auto served = [&] {
    return sh("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(httpsPort) +
              " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256");
  };
  const std::string first = fingerprintOf(cert);
  EXPECT_NE(served().find(first), std::string::npos);
  EXPECT_EQ(curlHttps(cert, "-o /dev/null -w '%{http_code}' https://localhost:" + std::to_string(httpsPort) + "/"), "200");

  // Renewed: the key first, then the certificate, each renamed into place.
  const fs::path newCert = files.path() / "novo.crt", newKey = files.path() / "novo.key";
  makeCertificate(newCert, newKey, "localhost");
  const std::string second = fingerprintOf(newCert);
  ASSERT_NE(first, second);
  fs::rename(newKey, key);
  EXPECT_NE(served().find(first), std::string::npos) << "a key that is not the certificate's was taken";
  fs::rename(newCert, cert);
  EXPECT_NE(served().find(second), std::string::npos);
  EXPECT_EQ(curlHttps(cert, "-o /dev/null -w '%{http_code}' https://localhost:" + std::to_string(httpsPort) + "/"), "200");
  const std::string err = srv.stderrText();
  EXPECT_NE(err.find("HTTPS keeps its certificate (SHA-256 " + first + "): the private key \"" + key.string() +
                     "\" cannot be used"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("read again, SHA-256 " + second), std::string::npos) << err;
  EXPECT_EQ(srv.stop(), 0);
}

// What --check says of HTTPS, case by case.
TEST(Https, CheckNamesWhatIsWrongWithTheCertificate) {
  TempDir files;
  const fs::path good = files.path() / "good.crt", goodKey = files.path() / "good.key";
  makeCertificate(good, goodKey, "localhost");
  const fs::path other = files.path() / "other.crt", otherKey = files.path() / "other.key";
  makeCertificate(other, otherKey, "localhost");
  const fs::path soon = files.path() / "soon.crt", soonKey = files.path() / "soon.key";
  makeCertificate(soon, soonKey, "localhost", 10);
  const fs::path stale = files.path() / "stale.crt", staleKey = files.path() / "stale.key";
  makeExpiredCertificate(stale, staleKey);
  const fs::path foreign = files.path() / "foreign.crt", foreignKey = files.path() / "foreign.key";
  makeCertificate(foreign, foreignKey, "pedidos.exemplo");
  auto pair = [](const fs::path& c, const fs::path& k) {
    return "Certificado=" + c.string() + "\r\nChavePrivada=" + k.string() + "\r\n";
  };
  struct Case {
    const char* name;
    std::string server;
    int status;
    std::vector<std::string> lines;  // each in the output
  };
  const std::string missing = (files.path() / "none.crt").string();
  const Case cases[] = {
      {"off", "Porta=8080\r\n", 0, {}},
      {"nothing at all", "Porta=0\r\n", 1, {"FAIL https: [SERVER] Porta = 0 turns HTTP off, and PortaHttps is not set"}},
      {"its own, to be made", "PortaHttps=8443\r\n", 0, {"ok   https: port 8443: the server makes its own certificate at its first start"}},
      {"good", "PortaHttps=8443\r\n" + pair(good, goodKey), 0, {"ok   https: port 8443, certificate \"" + good.string() + "\" SHA-256 " + fingerprintOf(good)}},
      {"missing", "PortaHttps=8443\r\n" + pair(files.path() / "none.crt", goodKey), 1,
       {"FAIL https: port 8443: cannot read the certificate \"" + missing + "\": No such file or directory"}},
      {"key without certificate", "PortaHttps=8443\r\nChavePrivada=" + goodKey.string() + "\r\n", 1,
       {"FAIL https: port 8443: [SERVER] ChavePrivada is set without Certificado"}},
      {"not its key", "PortaHttps=8443\r\n" + pair(good, otherKey), 1,
       {"FAIL https: port 8443: the private key \"" + otherKey.string() + "\" is not the key of the certificate"}},
      {"expiring", "PortaHttps=8443\r\n" + pair(soon, soonKey), 0, {"warn https: the certificate expires on ", "within 30 days"}},
      {"expired", "PortaHttps=8443\r\n" + pair(stale, staleKey), 0, {"warn https: the certificate expired on "}},
      {"a name this host lacks", "PortaHttps=8443\r\n" + pair(foreign, foreignKey), 0,
       {"warn https: the certificate names what this host is not (pedidos.exemplo)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::copy_file(DUNA_SERVER_BINARY, dir.path() / "srvdunapedido");
    writeAll(dir.path() / "srvdunapedido.ini", "[SERVER]\r\n" + c.server);
    const std::string out = sh("CUPS_SERVER=127.0.0.1:1 QT_QPA_PLATFORM=offscreen " + (dir.path() / "srvdunapedido").string() +
                               " --check | grep -E 'https|config'");
    if (c.lines.empty()) {
      EXPECT_EQ(out.find("https"), std::string::npos) << out;
    }
    for (const auto& l : c.lines) EXPECT_NE(out.find(l), std::string::npos) << out;
    EXPECT_EQ(out.find("FAIL https") != std::string::npos, c.status == 1) << out;
    EXPECT_EQ(out.find("not a setting"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir.path() / "srvdunapedido.crt")) << "--check made a certificate";
  }
}
