// Order posting statements through the database layer against the same statements in a
// plain loop over the Firebird API, in the same run and the same database: an order with
// five items is one code query, one order insert, per item one product lookup and one
// item insert, and the counter update; every statement prepared anew.
//
// Two commit patterns: each statement in a transaction of its own (what the events do)
// and one transaction per order (where the layer's own work weighs most).
// Needs the DUNA_FB_* variables of scripts/services/firebird: run bench/run_db_orders.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/direct_orders.h"
#include "db/code_allocation.h"
#include "db/connection.h"
#include "db/sql_text.h"
#include "orders/post_pedido.h"
#include "support/firebird_test_db.h"

using namespace duna;
using Clock = std::chrono::steady_clock;

namespace {

// The statements of order posting, as the handler runs them.
using orders::kCounterUpdate;
using orders::kItemInsert;
using orders::kOrderInsert;
using orders::kProductLookup;
const char* const kNextCode = "SELECT MAX(CODIGO)\nFROM OSPEDIDO";
constexpr int kStatementsPerOrder = 1 + 1 + 5 * 2 + 1;

const db::DateTime kToday{2026, 12, 15, 0, 0, 0, 0};

// ---- through the layer
void layerOrder(db::Connection& c, bool oneTransaction) {
  if (oneTransaction) c.startTransaction();
  const int32_t code = db::GetProximoCodigo(c, "OSPEDIDO", [](std::string_view m) { std::fprintf(stderr, "%.*s\n", (int)m.size(), m.data()); });
  c.execute(kOrderInsert, {{"CODIGO", code}, {"CLIENTE", 10}, {"VENDEDOR", 3}, {"DATA_OSPEDIDO", kToday},
                           {"VLR_BRUTO", 100.0}, {"VLR_DESCONTO", 10.0}, {"STATUS", "N"},
                           {"OBSERVACAO", "Entregar pela manha"}, {"DATA_VALIDADE", kToday}, {"CONDICAO_PAGTO", 0},
                           {"DATA_PREVISTA", kToday}, {"NRPEDIDO_VENDEDOR", code}, {"VLR_LIQUIDO", 110.0}});
  for (int item = 1; item <= 5; ++item) {
    db::Query product(c, kProductLookup);
    product.setParam("CODIGO", item);
    product.open();
    const auto& row = product.rows().at(0);
    c.execute(kItemInsert, {{"CODIGO_OSPEDIDO", code}, {"SEQ_PRODUTO", item}, {"COD_PRODUTO", item},
                            {"QUANTIDADE", 2.0}, {"VLR_UNITARIO", 25.0}, {"VLR_TOTAL", 40.0},
                            {"UNIDADE", row[1].asString()}, {"TIPO_PRODUTO", row[2].asString()},
                            {"COD_CLIENTE", 10}, {"VLR_TOTPRODUTO", 50.0}});
  }
  c.execute(kCounterUpdate);
  c.commitIfOpen();
}

// ---- the plain loop
using namespace bench;

struct Direct {
  IMaster* master = fb_get_master_interface();
  ThrowStatusWrapper st{master->getStatus()};
  IAttachment* att = nullptr;
  std::string orderSql = db::parseNamedParams(kOrderInsert).text;
  std::string productSql = db::parseNamedParams(kProductLookup).text;
  std::string itemSql = db::parseNamedParams(kItemInsert).text;

  void attach(const db::ConnectionSettings& s) { att = attachDirect(master, st, s); }
  void detach() {
    att->detach(&st);
    att = nullptr;
  }

  // One statement: in the order's transaction, or in one of its own committed at once.
  template <class F>
  void statement(ITransaction* orderTra, const std::string& sql, F&& run) {
    ITransaction* tra = orderTra ? orderTra : att->startTransaction(&st, sizeof kTpb, kTpb);
    IStatement* stmt = att->prepare(&st, tra, 0, sql.c_str(), SQL_DIALECT_V6, IStatement::PREPARE_PREFETCH_METADATA);
    run(stmt, tra);
    stmt->free(&st);
    if (!orderTra) tra->commit(&st);
  }

  void order(bool oneTransaction) {
    ITransaction* tra = oneTransaction ? att->startTransaction(&st, sizeof kTpb, kTpb) : nullptr;
    int32_t code = 0;
    statement(tra, kNextCode, [&](IStatement* s, ITransaction* t) {
      CodeOut out(&st, master);
      IResultSet* rs = s->openCursor(&st, t, nullptr, nullptr, out.getMetadata(), 0);
      if (rs->fetchNext(&st, out.getData()) == IStatus::RESULT_OK) code = out->codeNull ? 1 : out->code + 1;
      rs->close(&st);
    });
    statement(tra, orderSql, [&](IStatement* s, ITransaction* t) {
      OrderIn in(&st, master);
      fillOrder(master, in, code, kToday, kToday);
      s->execute(&st, t, in.getMetadata(), in.getData(), nullptr, nullptr);
    });
    for (int item = 1; item <= 5; ++item) {
      std::string unidade, tipo;
      statement(tra, productSql,
                [&](IStatement* s, ITransaction* t) { readProduct(master, st, s, t, item, unidade, tipo); });
      statement(tra, itemSql, [&](IStatement* s, ITransaction* t) {
        ItemIn in(&st, master);
        fillItem(in, code, item, unidade, tipo);
        s->execute(&st, t, in.getMetadata(), in.getData(), nullptr, nullptr);
      });
    }
    statement(tra, std::string(kCounterUpdate), [&](IStatement* s, ITransaction* t) { s->execute(&st, t, nullptr, nullptr, nullptr, nullptr); });
    if (tra) tra->commit(&st);
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  return bench::runReporting([] {
    test::TestDatabase database;
    const db::ConnectionSettings settings = database.settings();
    db::Connection layer([&](db::ConnectionSettings& s) { s = settings; });
    for (int p = 1; p <= 5; ++p)
      layer.execute("INSERT INTO ACADPROD (CODIGO, NOME, UNIDADE, TIPO_PRODUTO, GRUPO) VALUES (:C, :N, 'UN', 'P', 1)",
                    {{"C", p}, {"N", "Produto " + std::to_string(p)}});
    layer.execute("INSERT INTO ACADMEST (MST_CADS, MST_PROX) VALUES ('POS', 0)");
    layer.close();

    Direct direct;
    // Attach and detach, alternating.
    constexpr int kAttaches = 20;
    Clock::duration attachLayer{}, attachDirect{};
    for (int i = 0; i < kAttaches; ++i) {
      auto t0 = Clock::now();
      layer.open();
      layer.close();
      auto t1 = Clock::now();
      direct.attach(settings);
      direct.detach();
      auto t2 = Clock::now();
      attachLayer += t1 - t0;
      attachDirect += t2 - t1;
    }
    std::printf("attach+detach over TCP: layer %.2f ms, direct %.2f ms, ratio %.3f\n", ms(attachLayer) / kAttaches,
                ms(attachDirect) / kAttaches, ms(attachLayer) / ms(attachDirect));

    layer.open();
    direct.attach(settings);
    // Orders alternate between the two (which goes first alternates too), so a change
    // of load on the machine falls on both alike; the ratio is also given as the median
    // of the per-pair ratios, which a burst of load on one order does not move.
    constexpr int kPairs = 200;
    for (bool oneTransaction : {false, true}) {
      layerOrder(layer, oneTransaction);  // warm-up
      direct.order(oneTransaction);
      Clock::duration tLayer{}, tDirect{};
      std::vector<double> ratios;
      for (int i = 0; i < kPairs; ++i) {
        Clock::duration l{}, d{};
        auto runLayer = [&] {
          auto t0 = Clock::now();
          layerOrder(layer, oneTransaction);
          l = Clock::now() - t0;
        };
        auto runDirect = [&] {
          auto t0 = Clock::now();
          direct.order(oneTransaction);
          d = Clock::now() - t0;
        };
        if (i % 2) { runLayer(); runDirect(); } else { runDirect(); runLayer(); }
        tLayer += l;
        tDirect += d;
        ratios.push_back(ms(l) / ms(d));
      }
      std::sort(ratios.begin(), ratios.end());
      const double perLayer = ms(tLayer) / kPairs, perDirect = ms(tDirect) / kPairs;
      std::printf(
          "%s: order with 5 items (%d statements): layer %.3f ms, direct %.3f ms; per statement layer %.3f ms, "
          "direct %.3f ms; ratio of totals %.3f, median ratio %.3f (%d orders each)\n",
          oneTransaction ? "one transaction per order" : "each statement commits", kStatementsPerOrder, perLayer,
          perDirect, perLayer / kStatementsPerOrder, perDirect / kStatementsPerOrder, perLayer / perDirect,
          ratios[ratios.size() / 2], kPairs);
    }
    direct.detach();
    const auto count = layer.query("SELECT COUNT(*), MAX(CODIGO) FROM OSPEDIDO").rows.at(0);
    std::printf("orders stored: %lld, highest code %lld\n", (long long)count[0].asInt64(), (long long)count[1].asInt64());
  });
}
