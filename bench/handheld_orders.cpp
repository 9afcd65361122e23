// Handheld-sized orders: postpedido with 1 order of 3 items per request (a new order
// each time), one client and 4 clients, on the server as configured by default (pooled,
// orders recorded so that one sent again is recognised), against (a) a direct Firebird
// client running the same statements with one transaction per order on a kept
// attachment, (b) the same server with [DUNA1] Pool=0 (an attach per request, as before
// the pool), and (c) the same server with [PEDIDOS] DiasRepeticao=0 (no record of
// stored orders). Rounds alternate; the figures are medians. Needs the DUNA_FB_*
// variables: run bench/run_handheld_orders.sh.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/direct_orders.h"
#include "db/sql_text.h"
#include "orders/post_pedido.h"
#include "base/base64.h"
#include "dataset/dataset_json.h"
#include "dataset/mem_table.h"
#include "support/firebird_test_db.h"
#include "support/order_batch.h"
#include "support/server_process.h"

using namespace duna;
using namespace duna::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kItems = 3, kRounds = 5;
constexpr double kSeconds = 2.0;

// Orders per second of `clients` threads, each calling post(client) until the time is up.
template <class F>
double ordersPerSecond(int clients, F&& post) {
  // Shared by all clients: done collects their finished orders, and stop is looked at only between
  // two orders, so an order once begun is completed and counted.
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      while (!stop) {
        post(c);
        ++done;
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  stop = true;
  for (auto& t : threads) t.join();
  // The clock is read after the joins, so the time covers the last orders too: 410 orders with a
  // final one ending at 2.05 s give 200 per second, not 205.
  return done / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes a copy, so sorting leaves the caller's rounds in order. With 3 values index 1 is the
// middle one; an even number would give the upper of the two middle ones. The list must not be
// empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  return runReporting([] {
    test::TestDatabase database;
    const db::ConnectionSettings settings = database.settings();
    {
      db::Connection setup([&](db::ConnectionSettings& s) { s = settings; });
      for (int p = 1; p <= kItems; ++p)
        setup.execute("INSERT INTO ACADPROD (CODIGO, NOME, UNIDADE, TIPO_PRODUTO) VALUES (:C, 'Produto', 'UN', 'P')",
                      {{"C", p}});
      setup.execute("INSERT INTO ACADMEST (MST_CADS, MST_PROX) VALUES ('POS', 0)");
    }
    const std::string ini = "[DUNA1]\r\nDatabase=" + settings.database + "\r\nUsuario=" + settings.userName +
                            "\r\nSenha=" + settings.password + "\r\n";
    test::ServerProcess pooled(ini), fresh(ini + "Pool=0\r\n"), unrecorded(ini + "[PEDIDOS]\r\nDiasRepeticao=0\r\n");
    pooled.start();
    fresh.start();
    unrecorded.start();
    std::atomic<int> nextCode{1};
    auto viaHttp = [&](int port) {
      auto r = test::request(port, "POST", "/forcavendas/postpedido", {"Content-Type: multipart/form-data; boundary=dwBench"},
                             test::handheldBatchBody("dwBench", nextCode++, 1, kItems));
      if (r.status != 200 || r.body.find("\"result\":null") != std::string::npos)
        throw std::runtime_error("order refused: " + r.body.substr(0, 300));
    };
    std::vector<std::unique_ptr<DirectOrderClient>> direct;
    for (int c = 0; c < 4; ++c) direct.push_back(std::make_unique<DirectOrderClient>(settings));
    std::mutex codeLock;  // as the server's: codes are the highest plus one
    auto viaDirect = [&](int c) {
      std::lock_guard lock(codeLock);
      direct[static_cast<size_t>(c)]->store(1, kItems);
    };
    viaHttp(pooled.port());
    viaHttp(fresh.port());
    viaHttp(unrecorded.port());

    std::printf("1 order x %d items per request; %d alternating rounds of %.0fs, medians (orders/s)\n", kItems, kRounds,
                kSeconds);
    std::printf("%8s %10s %10s %10s %10s %14s %14s %16s\n", "clients", "pooled", "unrecorded", "Pool=0", "direct",
                "pooled/direct", "pooled/Pool=0", "pooled/unrecorded");
    for (int clients : {1, 4}) {
      std::vector<double> p, u, f, d;
      for (int r = 0; r < kRounds; ++r) {
        p.push_back(ordersPerSecond(clients, [&](int) { viaHttp(pooled.port()); }));
        u.push_back(ordersPerSecond(clients, [&](int) { viaHttp(unrecorded.port()); }));
        f.push_back(ordersPerSecond(clients, [&](int) { viaHttp(fresh.port()); }));
        d.push_back(ordersPerSecond(clients, viaDirect));
      }
      const double P = median(p), U = median(u), F = median(f), D = median(d);
      std::printf("%8d %10.0f %10.0f %10.0f %10.0f %14.2f %14.1f %16.2f\n", clients, P, U, F, D, P / D, P / F, P / U);
    }
    std::printf("goals: pooled/direct >= 0.8, pooled/Pool=0 >= 10, pooled/unrecorded >= 0.9\n");
    db::Connection check([&](db::ConnectionSettings& s) {
      s = settings;
      s.poolSize = 0;
    });
    const auto row = check.query("SELECT COUNT(*), COUNT(DISTINCT CODIGO) FROM OSPEDIDO").rows.at(0);
    std::printf("orders stored: %lld, distinct codes %lld\n", (long long)row[0].asInt64(), (long long)row[1].asInt64());
    pooled.stop();
    fresh.stop();
    unrecorded.stop();
  });
}
