// The end of the server program under load, against the real Firebird server: SIGTERM
// while queries and orders run ends it with status 0 (requests being answered are let
// finish, kept attachments and the client library closed in order); a second signal
// ends it at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "db/connection.h"
#include "pooler/pooler_client.h"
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
