// The real-time status of an ESC/POS printer: what its answer bytes mean, the query
// against the test printer of scripts/services/lib/raw_listener.py over a real socket,
// and the [IMPRESSAO] settings of status and backup printers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "kitchen/escpos_status.h"
#include "kitchen/printer_status.h"
#include "support/fake_escpos_printer.h"
#include "support/temp_dir.h"

using namespace duna;
using namespace duna::kitchen;
using namespace duna::test;
using namespace std::chrono_literals;

// Each row gives the four answer bytes, the operator's text and the separate low-paper flag. Low
// paper alone is no problem: the text stays empty and only the flag is set. The flag does not
// follow from paper end either: 0x7e sets both, 0x72 and 0x32 only "sem papel". Several causes are
// joined with a comma, cover first, and the general texts "com erro" and "off-line" appear only
// when no byte names a cause.
TEST(EscPosStatus, AnswerBytesAsTheOperatorReadsThem) {
  struct Case {
    std::array<uint8_t, 4> bytes;
    const char* problem;
    bool nearEnd;
  } cases[] = {
      {{0x12, 0x12, 0x12, 0x12}, "", false},                                  // ready
      {{0x16, 0x12, 0x12, 0x12}, "", false},                                  // drawer pin high only
      {{0x12, 0x12, 0x12, 0x1e}, "", true},                                   // near end: still prints
      {{0x12, 0x12, 0x12, 0x16}, "", true},                                   // one near-end sensor
      {{0x1a, 0x32, 0x12, 0x7e}, "sem papel", true},                          // paper end
      {{0x12, 0x12, 0x12, 0x32}, "sem papel", false},                         // end sensor alone
      {{0x1a, 0x16, 0x12, 0x12}, "tampa aberta", false},                      // cover open
      {{0x1a, 0x36, 0x12, 0x72}, "tampa aberta, sem papel", false},           // both
      {{0x1a, 0x52, 0x1a, 0x12}, "erro na guilhotina", false},                // autocutter
      {{0x1a, 0x52, 0x32, 0x12}, "erro irrecuperável", false},
      {{0x1a, 0x52, 0x52, 0x12}, "cabeça de impressão superaquecida", false},
      {{0x1a, 0x52, 0x16, 0x12}, "erro mecânico", false},
      {{0x1a, 0x52, 0x12, 0x12}, "com erro", false},                          // error, no cause given
      {{0x1a, 0x12, 0x12, 0x12}, "off-line", false},                          // off-line, no cause given
      {{0x32, 0x12, 0x12, 0x12}, "", false},                                  // waiting for recovery, on line
  };
  // The bytes are cast to int for the failure message because a uint8_t would be printed as a
  // character.
  for (const auto& c : cases) {
    EscPosStatus s;
    s.bytes = c.bytes;
    EXPECT_EQ(s.problem(), c.problem) << std::hex << int(c.bytes[0]) << " " << int(c.bytes[1]) << " "
                                      << int(c.bytes[2]) << " " << int(c.bytes[3]);
    EXPECT_EQ(s.paperNearEnd(), c.nearEnd) << int(c.bytes[3]);
  }
  // The accepted bytes all give 0x12 under the mask 0x93; their other bits are free to carry
  // status. Among the rejected ones, 0x10 lacks bit 1, 0x02 lacks bit 4, 0x13 has bit 0 set and
  // 0x92 has bit 7 set.
  for (uint8_t b : {0x12, 0x16, 0x1a, 0x7e, 0x32}) EXPECT_TRUE(EscPosStatus::wellFormed(b)) << int(b);
  for (uint8_t b : {0x00, 0xff, 0x10, 0x02, 0x13, 0x92}) EXPECT_FALSE(EscPosStatus::wellFormed(b)) << int(b);
}

// The port defaults to 9100, the scheme is matched without case, a trailing slash or query is
// dropped, and an IPv6 host loses its brackets so that it can be looked up as it stands.
TEST(EscPosStatus, SocketDeviceUris) {
  struct Case {
    const char* uri;
    const char* host;
    int port;
  } good[] = {
      {"socket://192.168.0.50:9100", "192.168.0.50", 9100},
      {"socket://192.168.0.50", "192.168.0.50", 9100},
      {"SOCKET://impressora-cozinha:9101/", "impressora-cozinha", 9101},
      {"socket://10.0.0.7:9100?waiteof=false", "10.0.0.7", 9100},
      {"socket://[::1]:9100", "::1", 9100},
      {"socket://[fe80::1]", "fe80::1", 9100},
  };
  for (const auto& c : good) {
    const auto a = socketDevice(c.uri);
    // An assertion, not an expectation: the lines below dereference the optional.
    ASSERT_TRUE(a) << c.uri;
    EXPECT_EQ(a->host, c.host) << c.uri;
    EXPECT_EQ(a->port, c.port) << c.uri;
  }
  // Besides other schemes, these are refused whole and not repaired: an empty host, a port outside
  // 1 to 65535 (0 and 70000), a port with a trailing letter, a bracket never closed, and text
  // between the bracket and the port.
  for (const char* bad : {"ipp://192.168.0.50/ipp/print", "cups-pdf:/", "usb://EPSON/TM-T20", "socket://",
                          "socket://:9100", "socket://host:0", "socket://host:70000", "socket://host:91x",
                          "socket://[::1", "socket://[::1]x", "", "lpd://host/queue"})
    EXPECT_FALSE(socketDevice(bad)) << bad;
}

// One fake printer plays all the states in turn on the same port, so each query has to see the
// state set just before it. A state starting with "bytes" makes it answer exactly those four
// bytes.
TEST(EscPosStatus, AsksTheTestPrinterOverTcp) {
  FakeEscPosPrinter printer;
  const SocketAddress where{"127.0.0.1", printer.port()};
  struct Case {
    const char* state;
    const char* problem;
    bool nearEnd;
  } cases[] = {
      {"online", "", false},
      {"near_end", "", true},
      {"paper_end", "sem papel", true},
      {"cover_open", "tampa aberta", false},
      {"error", "erro na guilhotina", false},
      {"bytes 1a 12 12 12", "off-line", false},
  };
  for (const auto& c : cases) {
    printer.set(c.state);
    const auto r = askEscPosStatus(where, 2000ms);
    // The failure text is shown here because without a status there is nothing to dereference
    // below.
    ASSERT_TRUE(r.status) << c.state << ": " << r.failure;
    EXPECT_EQ(r.problem(), c.problem) << c.state;
    EXPECT_EQ(r.status->paperNearEnd(), c.nearEnd) << c.state;
  }
  // By name too (looked up without blocking; localhost comes from /etc/hosts).
  printer.set("cover_open");
  EXPECT_EQ(askEscPosStatus({"localhost", printer.port()}, 2000ms).problem(), "tampa aberta");

  // A printer that takes the connection and never answers: no status, within the limit.
  printer.set("silent");
  auto start = std::chrono::steady_clock::now();
  auto r = askEscPosStatus(where, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.status);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // detail that follows the address is left open.
  EXPECT_EQ(r.problem().rfind("desligada ou fora da rede (127.0.0.1:" + std::to_string(printer.port()), 0), 0u)
      << r.failure;
  // The lower bound shows that the query really waited for an answer, with 10 ms of slack for
  // timer rounding; the upper one shows that the 300 ms cover the whole query.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1000ms);

  // Something that answers, but not with status bytes.
  printer.set("bytes ff 12 12 12");
  r = askEscPosStatus(where, 2000ms);
  // 0xff is not a well-formed answer byte, so the whole answer is discarded, even though the other
  // three bytes are good.
  EXPECT_FALSE(r.status);
  EXPECT_NE(r.failure.find("não reconhecida"), std::string::npos) << r.failure;

  // Nothing listens (a printer switched off behind a router that refuses): within the limit.
  const int nobody = freePort();
  // A refusal comes back at once, so only the upper bound is checked. The operator reads the same
  // opening words as for the silent printer; the failure text tells the two apart.
  start = std::chrono::steady_clock::now();
  r = askEscPosStatus({"127.0.0.1", nobody}, 300ms);
  took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.status);
  EXPECT_EQ(r.problem().rfind("desligada ou fora da rede", 0), 0u) << r.failure;
  EXPECT_NE(r.failure.find("Connection refused"), std::string::npos) << r.failure;
  EXPECT_LT(took, 1000ms);

  // Status queries keep nothing as a print job.
  EXPECT_TRUE(printerCaptures(printer.folder()).empty());
}

// A printer named by a name that the name server never answers for: the status
// request ends at its limit, and so does a second one asking while the first lookup
// still waits. The name server is a UDP socket of this test that reads the questions
// and answers none, named in an /etc/resolv.conf of this process's own (a mount
// namespace of its own: needs root).
TEST(EscPosStatus, ANameServerThatNeverAnswersCostsNoMoreThanTheLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
  const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(dns, 0);
  // Port 53 of a loopback address of its own: other runs of this test may hold others.
  std::mt19937 pick(std::random_device{}());
  std::string address;
  for (int tries = 0; address.empty() && tries < 50; ++tries) {
    const std::string a = "127.53." + std::to_string(pick() % 256) + "." + std::to_string(1 + pick() % 254);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    ::inet_pton(AF_INET, a.c_str(), &at.sin_addr);
    if (::bind(dns, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) address = a;
    else ASSERT_EQ(errno, EADDRINUSE) << std::strerror(errno);
  }
  ASSERT_FALSE(address.empty()) << "no free loopback address for port 53";
  TempDir dir;
  // One try of one second: the lookup left behind ends soon after (joined at exit).
  std::ofstream(dir / "resolv.conf") << "nameserver " << address << "\noptions timeout:1 attempts:1\n";
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);

  FakeEscPosPrinter printer;
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = askEscPosStatus({"impressora-cozinha.invalid", printer.port()}, 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.status);
    EXPECT_NE(r.failure.find("o nome impressora-cozinha.invalid não foi encontrado a tempo"), std::string::npos)
        << r.failure;
    EXPECT_GE(took, 290ms) << i;
    EXPECT_LT(took, 800ms) << i;
  }
  // The lookup did ask the name server.
  pollfd p{dns, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  // A name the hosts file knows is still found while that lookup waits.
  printer.set("cover_open");
  EXPECT_EQ(askEscPosStatus({"localhost", printer.port()}, 2000ms).problem(), "tampa aberta");
  ::close(dns);
}

// The settings text mixes case, spaces around the equals sign, an accented name, an empty value
// and a repeated key, to fix how each is read.
TEST(EscPosStatus, SettingsOfStatusAndBackups) {
  TempDir dir;
  writeAll(dir / "a.ini",
           "[IMPRESSAO]\r\nEspera=3\r\nEsperaStatusMs=750\r\nReserva.Chapa=Copa\r\nreserva.COPA = Chapa\r\n"
           "Reserva.Bar=bar\r\nReserva.Açougue=Cozinha\r\nReserva.Vazia=\r\nStatus.Copa=0\r\nStatus.Chapa=1\r\n"
           "Reserva.Chapa=Outra\r\n");
  const auto s = readStatusSettings(IniFile(dir / "a.ini"));
  // The limit comes from EsperaStatusMs; the Espera=3 beside it has no effect on it.
  EXPECT_EQ(s.limit, 750ms);
  // The key occurs twice, and the first line wins: Copa, not the Outra of the last line.
  EXPECT_EQ(s.backupOf("Chapa"), "Copa");
  EXPECT_EQ(s.backupOf("chapa"), "Copa");  // names compared as the ticket rules compare them
  EXPECT_EQ(s.backupOf("Copa"), "Chapa");  // each the other's backup: still one hop each
  EXPECT_EQ(s.backupOf("AÇOUGUE"), "Cozinha");
  EXPECT_FALSE(s.backupOf("Bar"));    // itself: none
  EXPECT_FALSE(s.backupOf("Vazia"));
  EXPECT_FALSE(s.backupOf("Cozinha"));
  // A printer is asked unless its Status is 0: Chapa has 1, Termica has no entry, and COPA matches
  // Status.Copa=0 without regard to case.
  EXPECT_TRUE(s.asks("Chapa"));
  EXPECT_FALSE(s.asks("COPA"));
  EXPECT_TRUE(s.asks("Termica"));

  // This file was never written, so the settings are the defaults: 2000 ms and no backups.
  const auto none = readStatusSettings(IniFile(dir / "none.ini"));
  EXPECT_EQ(none.limit, 2000ms);
  EXPECT_TRUE(none.backups.empty());

  // Only raw queues that send to socket:// are asked.
  EXPECT_FALSE(askPrinterStatus({"Cozinha", false, "socket://127.0.0.1:1"}, none));
  // Raw and on a socket, but switched off by Status.Copa=0 in these settings.
  EXPECT_FALSE(askPrinterStatus({"Copa", true, "socket://127.0.0.1:1"}, s));
  EXPECT_FALSE(askPrinterStatus({"Falha", true, "dunafail:/"}, none));
  // The result tells whether the printer was asked, not whether it answered, so no printer is
  // needed behind this address. The 100 ms limit keeps the attempt short.
  EXPECT_TRUE(askPrinterStatus({"Termica", true, "socket://127.0.0.1:1"}, StatusSettings{100ms, {}, {}}));
}

// The time is passed in, so an hour goes by without sleeping. The hour runs from the last warning
// given: the one at 61 minutes starts a new hour, so 62 is refused. Names are compared without
// case, and each printer has its own hour. The record outlives the call, so the names here should
// not be used by other tests.
TEST(EscPosStatus, NearEndWarnsOncePerPrinterPerHour) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(nearEndWarningDue("Teste-Hora", t0));
  EXPECT_FALSE(nearEndWarningDue("TESTE-HORA", t0 + 59min));
  EXPECT_TRUE(nearEndWarningDue("Outra-Hora", t0 + 59min));
  EXPECT_TRUE(nearEndWarningDue("teste-hora", t0 + 61min));
  EXPECT_FALSE(nearEndWarningDue("Teste-Hora", t0 + 62min));
}

// Six printers go in and four lines come out, in the order given: Cozinha is not raw and Falha has
// no socket address, so neither is listed.
TEST(EscPosStatus, ReportAsksEveryRawPrinterAtOnce) {
  FakeEscPosPrinter ready, nearEnd, silent;
  nearEnd.set("near_end");
  silent.set("silent");
  auto uri = [](int port) { return "socket://127.0.0.1:" + std::to_string(port); };
  const std::vector<Printer> printers = {{"Cozinha", false, "cups-pdf:/"},
                                         {"Chapa", true, uri(ready.port())},
                                         {"Copa", true, uri(nearEnd.port())},
                                         {"Bar", true, uri(silent.port())},
                                         {"Desligada", true, uri(silent.port())},
                                         {"Falha", true, "dunafail:/"}};
  StatusSettings settings;
  settings.limit = 400ms;
  // The set is filled directly, not through readStatusSettings, so the name is entered in upper
  // case, and the printer "Desligada" still matches it. It shares its address with Bar, which
  // shows that the choice goes by name.
  settings.notAsked.insert("DESLIGADA");
  const auto start = std::chrono::steady_clock::now();
  const auto lines = rawPrinterReport(printers, settings);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 800ms);  // one limit, not one per printer
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Chapa (" + uri(ready.port()) + "): pronta");
  EXPECT_EQ(lines[1], "Copa (" + uri(nearEnd.port()) + "): pronta, com pouco papel");
  // Only the start is compared, because the reason in the parentheses is free to vary.
  EXPECT_EQ(lines[2].rfind("Bar (" + uri(silent.port()) + "): desligada ou fora da rede (", 0), 0u) << lines[2];
  // A printer that is not asked still gets its line, which names the setting responsible in the
  // printer's own spelling, not in the upper case of the set.
  EXPECT_EQ(lines[3], "Desligada (" + uri(silent.port()) + "): não consultada (Status.Desligada=0)");
}

// One request's memory of its printers, against test printers over TCP: by host and
// port whatever the queue, a silent or slow printer asked once, a healthy one every
// time, a busy one not at all, and no query past the request's time but a short floor.
TEST(EscPosStatus, ARequestAsksEachSlowOrSilentPrinterOnce) {
  using Clock = std::chrono::steady_clock;
  FakeEscPosPrinter healthy, slow, silent;
  slow.set("online status_ms=700");
  silent.set("silent");
  auto queue = [](const char* name, const FakeEscPosPrinter& p) {
    return Printer{name, true, "socket://127.0.0.1:" + std::to_string(p.port())};
  };
  StatusSettings settings;  // 2000 ms a query
  RequestPrinterStatus status(settings, Clock::now() + 10s);
  auto timed = [&](const Printer& p) {
    const auto t0 = Clock::now();
    auto r = status.ask(p);
    return std::pair{r, Clock::now() - t0};
  };

  auto [first, took] = timed(queue("Muda1", silent));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->status);
  EXPECT_GE(took, 1900ms);
  for (const char* name : {"Muda1", "Muda2", "Muda3"}) {  // other queues, same printer
    auto [again, t] = timed(queue(name, silent));
    ASSERT_TRUE(again) << name;
    EXPECT_EQ(again->failure, first->failure) << name;
    EXPECT_LT(t, 100ms) << name;
  }

  auto [slowFirst, slowTook] = timed(queue("Lenta", slow));
  ASSERT_TRUE(slowFirst && slowFirst->status) << (slowFirst ? slowFirst->failure : "");
  EXPECT_GE(slowTook, 650ms);
  slow.set("paper_end status_ms=700");
  auto [slowAgain, slowAgainTook] = timed(queue("Lenta2", slow));
  ASSERT_TRUE(slowAgain && slowAgain->status);
  EXPECT_EQ(slowAgain->problem(), "") << "a slow printer's answer stands for the request";
  EXPECT_LT(slowAgainTook, 100ms);

  // A healthy printer is asked every time; one busy with a ticket of the request is not.
  const Printer chapa = queue("Chapa", healthy);
  EXPECT_EQ(status.ask(chapa)->problem(), "");
  healthy.set("paper_end");
  EXPECT_EQ(status.ask(chapa)->problem(), "sem papel");
  status.printing(chapa);
  EXPECT_FALSE(status.ask(queue("Chapa-Bar", healthy)));
  status.idle(chapa);
  EXPECT_EQ(status.ask(chapa)->problem(), "sem papel");
  EXPECT_FALSE(status.ask({"Cozinha", false, "cups-pdf:/"}));

  // The request's time is spent: a printer not asked yet gets the floor, not the limit.
  FakeEscPosPrinter late;
  late.set("silent");
  StatusSettings patient;
  patient.limit = 3000ms;
  RequestPrinterStatus spent(patient, Clock::now());
  auto [lateReply, lateTook] = [&] {
    const auto t0 = Clock::now();
    auto r = spent.ask(queue("Tarde", late));
    return std::pair{r, Clock::now() - t0};
  }();
  ASSERT_TRUE(lateReply);
  EXPECT_FALSE(lateReply->status);
  EXPECT_GE(lateTook, 950ms);
  EXPECT_LT(lateTook, 2500ms);
}
