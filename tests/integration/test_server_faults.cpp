// The server program against hostile clients and a database that does not answer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/http_client.h"
#include "support/order_batch.h"
#include "support/server_process.h"

using namespace duna;
using namespace duna::test;

namespace {

using Clock = std::chrono::steady_clock;

// A "database server" that takes connections into its backlog and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

std::string iniText(int httpPort, int dbPort, int connectTimeout) {
  return "[SERVER]\r\nPorta=" + std::to_string(httpPort) + "\r\n[DUNA1]\r\nDatabase=127.0.0.1/" +
         std::to_string(dbPort) + ":/nowhere/db.fdb\r\nConnectTimeout=" + std::to_string(connectTimeout) + "\r\n";
}

}  // namespace

// A header line (value, name, or a chunked body's trailer) of 64 KiB or more: the
// connection is answered and ends, the program goes on.
TEST(ServerFaults, OverlongHeaderLinesDoNotEndTheProgram) {
  ServerProcess server;
  server.start();
  const std::string big(65536, 'A');
  const std::pair<std::string, std::string> cases[] = {
      {"long value", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n"},
      {"long name", "GET / HTTP/1.1\r\nHost: x\r\nX" + big + ": 1\r\n\r\n"},
      {"long trailer", "POST /gourmet/imprimiitens HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "2\r\n{}\r\n0\r\nX-Big: " + big + "\r\n\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    auto r = sendRaw(server.port(), bytes);
    EXPECT_EQ(r.status, 431) << name << ": " << r.raw.substr(0, 80);
    EXPECT_EQ(request(server.port(), "GET", "/").status, 200) << "after " << name;
  }
  EXPECT_EQ(server.stop(), 0);
}

// A database server that never answers: the attachment fails after ConnectTimeout
// and the request gets its reply; with a longer limit, a stop still ends the program
// within its grace period, abandoning the request: the exit status (3) says so.
TEST(ServerFaults, ADatabaseThatDoesNotAnswer) {
  SilentServer db;
  const int port = freePort();
  ServerProcess server(iniText(port, db.port(), 2), port);
  server.start();

  auto t0 = Clock::now();
  auto r = postEmptyBatch(port);
  auto took = Clock::now() - t0;
  EXPECT_NE(r.status, 0) << "no reply";
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_GE(took, std::chrono::milliseconds(1500));

  writeAll(server.dir() / "srvdunapedido.ini", iniText(port, db.port(), 120));
  auto hanging = std::async(std::launch::async, [port] { return postEmptyBatch(port); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(hanging.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  t0 = Clock::now();
  EXPECT_EQ(server.stop(std::chrono::seconds(30)), 3);
  took = Clock::now() - t0;
  EXPECT_GE(took, std::chrono::seconds(9)) << "the stop did not wait for the running request";
  EXPECT_LT(took, std::chrono::seconds(14));
  hanging.wait();
}
