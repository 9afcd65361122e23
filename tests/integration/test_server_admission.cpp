// The server program against clients that hold connections without finishing their
// requests: idle, slow, or without credentials. Run with a read limit of 2 s.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "base/base64.h"
#include "support/http_client.h"
#include "support/server_process.h"

using namespace duna;
using namespace duna::test;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kReadTimeoutSec = 2;

std::string iniText(int port, const std::string& more = {}) {
  return "[SERVER]\r\nPorta=" + std::to_string(port) + "\r\nReadTimeoutSec=" + std::to_string(kReadTimeoutSec) + "\r\n" +
         more;
}

// A connection that sent `bytes` and is left open.
int openWith(int port, const std::string& bytes, const char* from = nullptr) {
  int fd = connectTo(port, 30, from);
  if (fd >= 0) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

// The reply on a held connection, once the server closes it; the connection is closed.
HttpReply replyOn(int fd) {
  HttpReply r = parseReply(readToEnd(fd));
  ::close(fd);
  return r;
}

// True when something (a reply or the end) arrives on the connection within `ms`.
bool answeredWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

const std::string kBigHead = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n";
const std::string kSmallPost = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a');

}  // namespace

// Heads that announce 64 MB bodies and send nothing more: one address holds at most
// half of MaxBodiesMB (256), so others are served; four addresses take it all, and
// then others are refused only until the read limit ends those connections with 408.
TEST(ServerAdmission, HeadsThatNeverSendTheirBodyHoldTheBudgetOnlyForTheReadLimit) {
  const int port = freePort();
  ServerProcess server(iniText(port), port);
  server.start();

  std::vector<int> held;
  int refusedAtOnce = 0;
  for (int i = 0; i < 4; ++i) {
    int fd = openWith(port, kBigHead, "127.0.0.2");
    ASSERT_GE(fd, 0);
    if (answeredWithin(fd, 500)) {
      EXPECT_EQ(replyOn(fd).status, 503);
      ++refusedAtOnce;
    } else {
      held.push_back(fd);
    }
  }
  EXPECT_EQ(refusedAtOnce, 2) << "one address took more than half of the budget";
  EXPECT_EQ(sendRaw(port, kSmallPost).status, 200);

  for (int i = 0; i < 2; ++i) {
    held.push_back(openWith(port, kBigHead, "127.0.0.3"));
    EXPECT_FALSE(answeredWithin(held.back(), 300));  // admitted: the server waits for its body
  }
  auto busy = sendRaw(port, kSmallPost);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("Retry-After"), "5");

  const auto t0 = Clock::now();
  for (int fd : held) EXPECT_EQ(replyOn(fd).status, 408);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(kReadTimeoutSec + 3));
  EXPECT_EQ(sendRaw(port, kSmallPost).status, 200);
  EXPECT_EQ(server.stop(), 0);
}

// A head sent a byte at a time is cut once the read limit has passed since the
// connection opened; a body that stops is cut after the limit without progress; a
// connection that sends nothing is closed without a word. A body that keeps coming,
// however slowly, is read.
TEST(ServerAdmission, SlowClientsAreCut) {
  const int port = freePort();
  ServerProcess server(iniText(port), port);
  server.start();

  struct Outcome {
    HttpReply reply;
    milliseconds took;
  };
  // Sends `pieces` one after another, `gap` apart, then waits for the reply.
  auto trickle = [port](std::vector<std::string> pieces, milliseconds gap) {
    return std::async(std::launch::async, [=] {
      const auto t0 = Clock::now();
      int fd = connectTo(port);
      for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) std::this_thread::sleep_for(gap);
        if (answeredWithin(fd, 0)) break;  // cut: the reply is there
        if (::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) < 0) break;
      }
      HttpReply r = replyOn(fd);
      return Outcome{r, std::chrono::duration_cast<milliseconds>(Clock::now() - t0)};
    });
  };
  std::vector<std::string> headBytes;
  for (char c : std::string("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ") + std::string(40, 'a')) headBytes.push_back(std::string(1, c));
  auto slowHead = trickle(headBytes, milliseconds(100));
  auto stalledBody = trickle({"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'a')}, {});
  auto silent = trickle({}, {});
  std::vector<std::string> bodyBytes = {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n"};
  for (int i = 0; i < 7; ++i) bodyBytes.push_back("a");
  auto slowBody = trickle(bodyBytes, milliseconds(500));

  const milliseconds limit(kReadTimeoutSec * 1000);
  for (auto* f : {&slowHead, &stalledBody}) {
    Outcome o = f->get();
    EXPECT_EQ(o.reply.status, 408) << o.reply.raw.substr(0, 80);
    EXPECT_EQ(o.reply.body, "Request timeout");
    EXPECT_GE(o.took, limit - milliseconds(100));
    EXPECT_LT(o.took, limit + milliseconds(2000));
  }
  Outcome quiet = silent.get();
  EXPECT_EQ(quiet.reply.raw, "");
  EXPECT_GE(quiet.took, limit - milliseconds(100));
  EXPECT_LT(quiet.took, limit + milliseconds(2000));
  Outcome slow = slowBody.get();
  EXPECT_EQ(slow.reply.status, 200) << slow.reply.raw.substr(0, 80);
  EXPECT_GT(slow.took, limit);
  EXPECT_EQ(server.stop(), 0);
}

// With authentication on, a head without valid credentials is refused from the head
// alone: no "100 Continue", no budget, whatever it announces. Clients with credentials
// are served at once beside them.
TEST(ServerAdmission, AuthenticationComesBeforeTheBudgetAndContinue) {
  const int port = freePort();
  ServerProcess server(iniText(port, "Usuario=user\r\nSenha=s3cret\r\n"), port);
  server.start();
  const std::string good = "Authorization: Basic " + base64Encode("user:s3cret") + "\r\n";
  const std::string bad = "Authorization: Basic " + base64Encode("user:guess") + "\r\n";
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 67108864\r\n";

  std::vector<int> refused;
  for (int i = 0; i < 8; ++i) refused.push_back(openWith(port, head + (i % 2 ? bad : "") + "\r\n", "127.0.0.2"));
  for (int fd : refused) {
    ASSERT_TRUE(answeredWithin(fd, 1000));
    HttpReply r = replyOn(fd);
    EXPECT_EQ(r.raw.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << r.raw.substr(0, 80);
    EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"Provide Authentication\"");
    EXPECT_EQ(r.body, "<html><head><title>401 Unauthorized</title></head><body><h1>401 Unauthorized</h1></body></html>");
  }

  // A client that sends its whole body without waiting still reads its refusal.
  auto whole = sendRaw(port, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000\r\n\r\n" + std::string(4000000, 'a'));
  EXPECT_EQ(whole.status, 401) << whole.raw.substr(0, 80);

  // The whole budget is still there: one address may hold two 64 MB bodies.
  std::vector<int> admitted;
  for (int i = 0; i < 2; ++i) {
    int fd = openWith(port, head + good + "\r\n", "127.0.0.2");
    char buf[64] = {};
    ASSERT_TRUE(answeredWithin(fd, 1000));
    auto n = ::recv(fd, buf, sizeof buf - 1, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "HTTP/1.1 100 Continue\r\n\r\n");
    admitted.push_back(fd);
  }
  const auto t0 = Clock::now();
  EXPECT_EQ(sendRaw(port, "POST / HTTP/1.1\r\nHost: x\r\n" + good + "Content-Length: 3\r\n\r\nabc").status, 200);
  EXPECT_LT(Clock::now() - t0, milliseconds(1000));
  for (int fd : admitted) ::close(fd);
  EXPECT_EQ(server.stop(), 0);
}

// 2,000 connections that never send a byte: a new request is answered as fast as
// ever and the server stays small; after the read limit they are all closed.
TEST(ServerAdmission, TwoThousandIdleConnections) {
  if (!openFilesAtLeast(2100)) GTEST_SKIP() << "needs 2,100 open files";
  const int port = freePort();
  ServerProcess server(iniText(port), port);
  server.start();
  EXPECT_EQ(request(port, "GET", "/gourmet/imprimiitens?codmesa=0").status, 200);
  const long before = residentKb(server.pid());

  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(300));
  std::vector<double> ms;
  for (int i = 0; i < 9; ++i) {
    const auto t0 = Clock::now();
    EXPECT_EQ(request(port, "GET", "/gourmet/imprimiitens?codmesa=0").status, 200);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  const long rss = residentKb(server.pid());
  std::printf("2000 idle connections: request median %.2f ms, worst %.2f ms; server RSS %.1f MB (%.1f MB before them)\n",
              ms[ms.size() / 2], ms.back(), rss / 1024.0, before / 1024.0);
  EXPECT_LT(ms[ms.size() / 2], 50.0);
  EXPECT_GT(before, 0);
  // A sanitizer's shadow memory makes the idle server itself 90-100 MB resident: under
  // one, what the 2,000 connections add (their shadow with them) is held to the bound.
  const bool underSanitizer = std::getenv("ASAN_OPTIONS") || std::getenv("TSAN_OPTIONS");
  EXPECT_LT(underSanitizer ? rss - before : rss, 100 * 1024);

  // Closed by the server after the read limit, without a reply.
  const auto until = Clock::now() + std::chrono::seconds(kReadTimeoutSec + 3);
  size_t closed = 0;
  for (int fd : idle) {
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    char c;
    if (answeredWithin(fd, static_cast<int>(std::max<long>(left, 0))) && ::recv(fd, &c, 1, 0) == 0) ++closed;
    ::close(fd);
  }
  EXPECT_EQ(closed, idle.size());
  EXPECT_EQ(server.stop(), 0);
}
