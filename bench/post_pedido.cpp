// Order posting over HTTP against the same inserts made by a direct client.
//
// HTTP: the server program is started on a fresh database and sent batches of 100 orders
// with 5 items each as the handheld sends them (multipart fields with parameter JSON
// objects); each batch is stored in one transaction.
// Direct: one attachment over the Firebird API with its statements prepared once; per
// batch one transaction with, per order, the code query, the order insert and per item
// the product lookup and the item insert, then the counter update, committed once.
// Rounds alternate between the two on the same database. Needs the DUNA_FB_* variables
// of scripts/services/firebird: run bench/run_post_pedido.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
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
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kOrdersPerBatch = 100, kItemsPerOrder = 5, kRounds = 8;

using namespace bench;


double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  return bench::runReporting([] {
    test::TestDatabase database;
    const db::ConnectionSettings settings = database.settings();
    {
      db::Connection setup([&](db::ConnectionSettings& s) { s = settings; });
      for (int p = 1; p <= kItemsPerOrder; ++p)
        setup.execute("INSERT INTO ACADPROD (CODIGO, NOME, UNIDADE, TIPO_PRODUTO) VALUES (:C, 'Produto', 'UN', 'P')",
                      {{"C", p}});
      setup.execute("INSERT INTO ACADMEST (MST_CADS, MST_PROX) VALUES ('POS', 0)");
    }
    test::ServerProcess server("[DUNA1]\r\nDatabase=" + settings.database + "\r\nUsuario=" + settings.userName +
                               "\r\nSenha=" + settings.password + "\r\n");
    server.start();
    // New orders in every batch: a batch sent again would be recognised, not stored.
    std::vector<std::string> bodies;
    for (int b = 0; b <= kRounds; ++b)
      bodies.push_back(test::handheldBatchBody("dwBench", 1 + b * kOrdersPerBatch, kOrdersPerBatch, kItemsPerOrder));
    size_t sent = 0;
    auto viaHttp = [&] {
      auto r = test::request(server.port(), "POST", "/forcavendas/postpedido",
                             {"Content-Type: multipart/form-data; boundary=dwBench"}, bodies.at(sent++));
      if (r.status != 200 || r.body.find("\"result\":null") != std::string::npos || r.body.find("\"Result\":null") != std::string::npos)
        throw std::runtime_error("batch refused: " + r.body.substr(0, 300));
    };
    DirectOrderClient direct(settings);

    viaHttp();  // warm-up: the server's first attachment
    direct.store(kOrdersPerBatch, kItemsPerOrder);
    std::vector<double> http, fb;
    for (int r = 0; r < kRounds; ++r) {
      auto time = [](auto&& f) {
        const auto t0 = Clock::now();
        f();
        return std::chrono::duration<double>(Clock::now() - t0).count();
      };
      if (r % 2) {
        http.push_back(kOrdersPerBatch / time(viaHttp));
        fb.push_back(kOrdersPerBatch / time([&] { direct.store(kOrdersPerBatch, kItemsPerOrder); }));
      } else {
        fb.push_back(kOrdersPerBatch / time([&] { direct.store(kOrdersPerBatch, kItemsPerOrder); }));
        http.push_back(kOrdersPerBatch / time(viaHttp));
      }
    }
    const double h = median(http), d = median(fb);
    std::printf("batches of %d orders x %d items, %d rounds each (medians)\n", kOrdersPerBatch, kItemsPerOrder, kRounds);
    std::printf("HTTP postpedido: %.0f orders/s\ndirect Firebird client, one transaction per batch: %.0f orders/s\n", h, d);
    std::printf("ratio HTTP/direct: %.3f (goal >= 0.8)\n", h / d);
    db::Connection check([&](db::ConnectionSettings& s) { s = settings; });
    const auto row = check.query("SELECT COUNT(*), COUNT(DISTINCT CODIGO) FROM OSPEDIDO").rows.at(0);
    std::printf("orders stored: %lld, distinct codes %lld\n", (long long)row[0].asInt64(), (long long)row[1].asInt64());
  });
}
