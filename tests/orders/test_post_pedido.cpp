// Order posting through the real server program, over HTTP, against a real Firebird
// database: what is stored, what is answered and what is logged.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "db/attachment_pool.h"
#include "db/connection.h"
#include "base/base64.h"
#include "dataset/dataset_json.h"
#include "dataset/mem_table.h"
#include "support/error_log_entries.h"
#include "support/firebird_test_db.h"
#include "support/http_client.h"
#include "support/order_batch.h"
#include "support/private_firebird.h"
#include "support/run_command.h"
#include "support/server_process.h"

using namespace duna;
using namespace duna::test;

namespace {

const std::string OK = "{\"MESSAGE\":\"OK\",  \"RESULT\":\"OK\"}";

// ---- batches as the handheld writes them

struct Order {
  FieldValue codigo, cliente, vendedor, data, bruto, desconto, observacao;
};
struct Item {
  FieldValue pedido, seq, produto, quantidade, unitario, total;
};

const std::vector<FieldDef> kOrderFields = {
    {.name = "CODIGO", .type = DataType::Integer},       {.name = "CLIENTE", .type = DataType::Integer},
    {.name = "VENDEDOR", .type = DataType::Integer},     {.name = "DATA_OSPEDIDO", .type = DataType::DateTime},
    {.name = "VLR_BRUTO", .type = DataType::Float},      {.name = "VLR_DESCONTO", .type = DataType::Float},
    {.name = "OBSERVACAO", .type = DataType::String, .size = 500}};
const std::vector<FieldDef> kItemFields = {
    {.name = "CODIGO_OSPEDIDO", .type = DataType::Integer}, {.name = "SEQ_PRODUTO", .type = DataType::Integer},
    {.name = "COD_PRODUTO", .type = DataType::Integer},     {.name = "QUANTIDADE", .type = DataType::Float},
    {.name = "VLR_UNITARIO", .type = DataType::Float},      {.name = "VLR_TOTAL", .type = DataType::Float}};

// The dataset JSON text of rows under the given fields; `without` names a column to leave out.
std::string tableText(const std::vector<FieldDef>& fields, const std::vector<std::vector<FieldValue>>& rows,
                      const std::string& without = {}) {
  TMemTable t;
  std::vector<size_t> kept;
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name != without) {
      t.addField(fields[i]);
      kept.push_back(i);
    }
  t.open();
  for (const auto& row : rows) {
    t.append();
    for (size_t k = 0; k < kept.size(); ++k) t.setValue(k, row[kept[k]]);
  }
  return datasetToJson(t, {}, true);
}
std::string ordersText(const std::vector<Order>& orders, const std::string& without = {}) {
  std::vector<std::vector<FieldValue>> rows;
  for (const auto& o : orders) rows.push_back({o.codigo, o.cliente, o.vendedor, o.data, o.bruto, o.desconto, o.observacao});
  return tableText(kOrderFields, rows, without);
}
std::string itemsText(const std::vector<Item>& items, const std::string& without = {}) {
  std::vector<std::vector<FieldValue>> rows;
  for (const auto& i : items) rows.push_back({i.pedido, i.seq, i.produto, i.quantidade, i.unitario, i.total});
  return tableText(kItemFields, rows, without);
}

// The mapping text that the server answers, written out in full.
std::string mappingText(const std::vector<std::pair<int, int>>& pairs) {
  std::string lines;
  for (size_t i = 0; i < pairs.size(); ++i)
    lines += (i ? ", " : "") + std::string("{\"line") + std::to_string(i) + "\":[" + std::to_string(pairs[i].first) +
             ", " + std::to_string(pairs[i].second) + "]}";
  auto field = [](const char* name) {
    return std::string("{\"Field\":\"") + name +
           "\", \"Type\":\"ftInteger\", \"Primary\":\"N\", \"Required\":\"N\", \"Size\":0, \"Precision\":0, "
           "\"ReadOnly\":\"N\", \"Autogeneration\":\"N\"}";
  };
  return "{\"ObjectType\":\"toDataset\", \"Direction\":\"odINOUT\", \"Encoded\":\"true\", \"ValueType\":\"ovDataSet\", "
         "\"rdwtable\":[{\"fields\":[" + field("CODIGO_ANTIGO") + ", " + field("CODIGO_NOVO") +
         "], \"buildside\":\"D\"}, {\"lines\":[" + lines + "]}]}";
}

// ---- the three ways of sending the parameters

std::string paramObject(const std::string& name, const std::string& text, const std::string& dir = "odIN") {
  return "{\"ObjectType\":\"toParam\", \"Direction\":\"" + dir +
         "\", \"Encoded\":\"true\", \"ValueType\":\"ovString\", \"" + name + "\":\"" + base64Encode(text) + "\"}";
}
std::string resultObject(const std::string& name, const std::optional<std::string>& mapping, const std::string& dir) {
  return "{\"ObjectType\":\"toParam\", \"Direction\":\"" + dir + "\", \"Encoded\":\"true\", \"ValueType\":\"ovString\", \"" +
         name + "\":" + (mapping ? "\"" + base64Encode(*mapping) + "\"" : std::string("null")) + "}";
}
std::string percentEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

enum class Form { Multipart, FormBody, Query };

// The multipart body of handheld c's batch: orders 1..orders, each noted "c<c>-<order>"
// and with `items` items.
std::string handheldBatch(int c, int orders, int items) {
  std::vector<Order> o;
  std::vector<Item> i;
  for (int n = 1; n <= orders; ++n) {
    o.push_back({int64_t{n}, int64_t{c}, int64_t{c}, {}, double(n), 0.0,
                 std::string("c" + std::to_string(c) + "-" + std::to_string(n))});
    for (int k = 1; k <= items; ++k) i.push_back({int64_t{n}, int64_t{k}, int64_t{k}, double(k), double(n), double(n)});
  }
  return multipartBody("b", {{"pedidos", paramObject("pedidos", ordersText(o))},
                             {"itens", paramObject("itens", itemsText(i))}});
}

// Posts a batch; checks that the reply is the exact envelope with the given mapping
// (nullopt: Result null).
void post(int port, Form form, const std::string& pedidos, const std::string& itens,
          const std::optional<std::string>& expected) {
  HttpReply r;
  std::string envelope;
  switch (form) {
    case Form::Multipart: {  // as the handheld's client library sends it
      auto body = multipartBody(
          "dwB0und", {{"dwservereventname", paramObject("dwservereventname", "TdtmSrvRDW.seForcaVendas")},
                      {"pedidos", paramObject("pedidos", pedidos)},
                      {"itens", paramObject("itens", itens)},
                      {"Result", paramObject("Result", "", "odOUT")}});
      r = request(port, "POST", "/forcavendas/postpedido", {"Content-Type: multipart/form-data; boundary=dwB0und"}, body);
      envelope = resultObject("result", expected ? expected : std::optional<std::string>(""), "odOUT");
      break;
    }
    case Form::FormBody:
      r = request(port, "POST", "/forcavendas/postpedido", {"Content-Type: application/x-www-form-urlencoded"},
                  "pedidos=" + percentEncode(pedidos) + "&itens=" + percentEncode(itens));
      envelope = resultObject("pedidos", pedidos, "odINOUT") + ", " + resultObject("itens", itens, "odINOUT") + ", " +
                 resultObject("Result", expected, "odOUT");
      break;
    case Form::Query:
      r = request(port, "GET", "/forcavendas/postpedido?pedidos=" + percentEncode(pedidos) + "&itens=" + percentEncode(itens));
      envelope = resultObject("Result", expected, "odOUT");
      break;
  }
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"PARAMS\":[" + envelope + "], \"RESULT\":[" + OK + "]}");
}

// The Base64 text of Result in a reply body, decoded; empty when it is null.
std::string resultOf(const std::string& body) {
  for (std::string key : {"\"result\":\"", "\"Result\":\""}) {
    auto p = body.find(key);
    if (p == std::string::npos) continue;
    p += key.size();
    return base64Decode(body.substr(p, body.find('"', p) - p));
  }
  return {};
}

db::DateTime today() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday};
}

class PostPedido : public ::testing::Test {
 protected:
  void SetUp() override {
    exec("INSERT INTO ACADPROD (CODIGO, NOME, UNIDADE, TIPO_PRODUTO) VALUES (1, 'Arroz', 'KG', 'P')");
    exec("INSERT INTO ACADPROD (CODIGO, NOME, UNIDADE, TIPO_PRODUTO) VALUES (2, 'Feijao', 'UN', 'R')");
    exec("INSERT INTO ACADMEST (MST_CADS, MST_PROX) VALUES ('POS', 0)");
    startServer(database.location());
  }
  std::string iniText(const std::string& location, const std::string& extra = {}) const {
    const auto& s = database.server();
    return "[DUNA1]\r\nDatabase=" + location + "\r\nUsuario=" + s.user + "\r\nSenha=" + s.password + "\r\n" + extra;
  }
  void startServer(const std::string& location, const std::string& extra = {}) {
    server = std::make_unique<ServerProcess>(iniText(location, extra));
    server->start();
  }
  void exec(const std::string& sql, const db::Params& params = {}) { conn.execute(sql, params); }
  std::vector<db::Row> rows(const std::string& sql) { return conn.query(sql).rows; }
  int64_t scalar(const std::string& sql) { return conn.query(sql).rows.at(0).at(0).asInt64(); }
  int port() const { return server->port(); }

  // Every entry of the error log (message lines only).
  std::vector<std::string> logEntries() const { return logEntriesOf(*server); }
  static std::vector<std::string> logEntriesOf(const ServerProcess& process) {
    return errorLogEntries(process.dir() / "SRVERRO");
  }

  TestDatabase database;
  db::Connection conn{[this](db::ConnectionSettings& s) { s = database.settings(); }};
  std::unique_ptr<ServerProcess> server;
};

const Order kOrder7{int64_t{7}, int64_t{15}, int64_t{3}, DateTime{46000.5}, 100.0, 10.0, std::string("Entregar cedo")};
const Order kOrder8{int64_t{8}, {}, int64_t{4}, {}, 20.0, 0.0, {}};

}  // namespace

// Codes 7 and 8 stored as 121 and 122, with every value rule, checked row by row.
TEST_F(PostPedido, StoresBatchUnderNewCodes) {
  exec("INSERT INTO OSPEDIDO (CODIGO) VALUES (120)");
  const std::vector<Item> items = {
      {int64_t{7}, int64_t{1}, int64_t{1}, 2.0, 25.0, 50.0},
      {int64_t{9}, int64_t{1}, int64_t{1}, 1.0, 1.0, 1.0},  // belongs to no order of the batch
      {int64_t{7}, int64_t{2}, int64_t{99}, 3.0, 10.0, 30.0},  // product not in ACADPROD
  };
  post(port(), Form::Multipart, ordersText({kOrder7, kOrder8}), itemsText(items), mappingText({{7, 121}, {8, 122}}));

  const db::DateTime d = today();
  const auto orders = rows(
      "SELECT CODIGO, CLIENTE, VENDEDOR, DATA_OSPEDIDO, VLR_BRUTO, VLR_DESCONTO, STATUS, OBSERVACAO, DATA_VALIDADE, "
      "CONDICAO_PAGTO, DATA_PREVISTA, NRPEDIDO_VENDEDOR, VLR_LIQUIDO FROM OSPEDIDO WHERE CODIGO > 120 ORDER BY CODIGO");
  ASSERT_EQ(orders.size(), 2u);
  const std::vector<std::vector<db::Value>> expectedOrders = {
      {121, 15, 3, db::DateTime::fromDays(46000.5), 100.0, 10.0, "N", "Entregar cedo", d, 0, d, 121, 110.0},
      {122, 0, 4, db::DateTime{}, 20.0, 0.0, "N", "", d, 0, d, 122, 20.0},
  };
  for (size_t r = 0; r < orders.size(); ++r)
    for (size_t c = 0; c < orders[r].size(); ++c) {
      const auto& got = orders[r][c];
      const auto& want = expectedOrders[r][c];
      if (std::holds_alternative<double>(want.variant()))
        EXPECT_DOUBLE_EQ(got.asDouble(), want.asDouble()) << "order " << r << " column " << c;
      else if (std::holds_alternative<db::DateTime>(want.variant()))
        EXPECT_EQ(got.asDateTime(), want.asDateTime()) << "order " << r << " column " << c;
      else
        EXPECT_EQ(got.asString(), want.asString()) << "order " << r << " column " << c;
    }

  const auto stored = rows(
      "SELECT CODIGO_OSPEDIDO, SEQ_PRODUTO, COD_PRODUTO, QUANTIDADE, VLR_UNITARIO, VLR_TOTAL, UNIDADE, TIPO_PRODUTO, "
      "COD_CLIENTE, VLR_TOTPRODUTO FROM OSPEITEM ORDER BY CODIGO_OSPEDIDO, SEQ_PRODUTO");
  ASSERT_EQ(stored.size(), 2u);
  const std::vector<std::vector<std::string>> expectedItems = {
      {"121", "1", "1", "2", "25", "40", "KG", "P", "15", "50"},
      {"121", "2", "99", "3", "10", "20", "", "", "15", "30"},
  };
  for (size_t r = 0; r < stored.size(); ++r)
    for (size_t c = 0; c < stored[r].size(); ++c) {
      const auto& got = stored[r][c];
      if ((c >= 3 && c <= 5) || c == 9)
        EXPECT_DOUBLE_EQ(got.asDouble(), std::stod(expectedItems[r][c])) << "item " << r << " column " << c;
      else
        EXPECT_EQ(got.asString(), expectedItems[r][c]) << "item " << r << " column " << c;
    }
  EXPECT_EQ(scalar("SELECT MST_PROX FROM ACADMEST WHERE MST_CADS='POS'"), 122);
  EXPECT_TRUE(logEntries().empty());
}

// Form bodies and query strings reach the same handler as multipart fields.
TEST_F(PostPedido, ParameterForms) {
  int expectedCode = 1;
  for (Form form : {Form::Multipart, Form::FormBody, Form::Query}) {
    Order order = kOrder7;  // a new order each time: one sent again would not be stored
    order.codigo = int64_t{6 + expectedCode};
    const std::string items = itemsText({{order.codigo, int64_t{1}, int64_t{2}, 1.0, 5.0, 5.0}});
    post(port(), form, ordersText({order}), items, mappingText({{6 + expectedCode, expectedCode}}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEITEM WHERE CODIGO_OSPEDIDO = " + std::to_string(expectedCode)), 1);
    ++expectedCode;
  }
  EXPECT_EQ(scalar("SELECT MST_PROX FROM ACADMEST"), 3);
}

// Empty parameters stop before any statement; an orders table with no rows still
// brings the counter up to date and answers an empty mapping.
TEST_F(PostPedido, EmptyBatches) {
  exec("INSERT INTO OSPEDIDO (CODIGO) VALUES (3)");
  exec("UPDATE ACADMEST SET MST_PROX = 40");
  const std::string orders = ordersText({kOrder7}), items = itemsText({});
  post(port(), Form::Multipart, "", items, std::nullopt);
  post(port(), Form::Multipart, orders, "", std::nullopt);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEDIDO"), 1);
  EXPECT_EQ(scalar("SELECT MST_PROX FROM ACADMEST"), 40);

  post(port(), Form::Multipart, ordersText({}), items, mappingText({}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEDIDO"), 1);
  EXPECT_EQ(scalar("SELECT MST_PROX FROM ACADMEST"), 3);
  EXPECT_TRUE(logEntries().empty());
}

// The text with its one `what` replaced by `with`.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
  const size_t at = text.find(what);
  EXPECT_NE(at, std::string::npos) << text;
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

// Each failure: one log entry with the data layer's message, no Result, nothing stored.
TEST_F(PostPedido, FailuresAreLoggedAndStoreNothing) {
  const std::vector<Item> items = {{int64_t{7}, int64_t{1}, int64_t{1}, 1.0, 2.0, 2.0},
                                   {int64_t{8}, int64_t{1}, int64_t{1}, 1.0, 2.0, 2.0}};
  Order nullCode = kOrder7;
  nullCode.codigo = {};
  std::vector<FieldDef> textBruto = kOrderFields;
  textBruto[4].type = DataType::String;
  struct Case {
    std::string name, pedidos, itens, message;
  };
  const Case cases[] = {
      {"missing item column", ordersText({kOrder7, kOrder8}), itemsText(items, "VLR_UNITARIO"),
       "Field 'VLR_UNITARIO' not found"},
      {"missing order column", ordersText({kOrder7, kOrder8}, "VENDEDOR"), itemsText(items),
       "Field 'VENDEDOR' not found"},
      {"null order code", ordersText({nullCode, kOrder8}), itemsText(items),
       "Cannot filter field 'CODIGO_OSPEDIDO' by a null value"},
      {"no table", "abc", itemsText(items), "Cannot perform this operation on a closed dataset"},
      // A value that cannot be read: the message, then the order, the row and the column.
      {"unreadable item value", ordersText({kOrder7, kOrder8}),
       replaced(itemsText({items[0], {int64_t{8}, int64_t{1}, int64_t{1}, 987.0, 2.0, 2.0}}), "987", "\"abc\""),
       "'abc' is not a valid floating point value\r\npedido 8, item da linha 2 de itens, coluna "
       "QUANTIDADE"},
      {"unreadable order value", replaced(ordersText({kOrder7, {int64_t{8}, int64_t{98765}, int64_t{4}, {}, 20.0, 0.0, {}}}), "98765", "\"x1\""),
       itemsText(items), "'x1' is not a valid integer value\r\npedido 8 (linha 2 de pedidos), coluna CLIENTE"},
      {"order value sent as a text", tableText(textBruto, {{int64_t{8}, {}, int64_t{4}, {}, std::string("abc"), 0.0, {}}}),
       itemsText(items), "'abc' is not a valid floating point value\r\npedido 8 (linha 1 de pedidos), coluna VLR_BRUTO"},
  };
  size_t entries = 0;
  for (const auto& c : cases) {
    post(port(), Form::Multipart, c.pedidos, c.itens, std::nullopt);
    const auto log = logEntries();
    ASSERT_EQ(log.size(), ++entries) << c.name;
    EXPECT_EQ(log.back(), "Falha \"PostPedido\"\r\n" + c.message) << c.name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEDIDO"), 0) << c.name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEITEM"), 0) << c.name;
    EXPECT_EQ(scalar("SELECT MST_PROX FROM ACADMEST"), 0) << c.name;
  }
}

// The database refuses the first item of the second of three orders: the batch is all
// or nothing, so not even the first order stays.
TEST_F(PostPedido, RefusedItemStoresNothing) {
  const Order o1{int64_t{1}, int64_t{1}, int64_t{1}, {}, 10.0, 0.0, {}};
  Order o2 = o1, o3 = o1;
  o2.codigo = int64_t{2};
  o3.codigo = int64_t{3};
  const std::vector<Item> items = {
      {int64_t{1}, int64_t{1}, int64_t{1}, 1.0, 2.0, 2.0},
      {int64_t{1}, int64_t{2}, int64_t{2}, 1.0, 3.0, 3.0},
      {int64_t{2}, int64_t{1}, int64_t{1}, 1.0, 1e20, 1.0},  // overflows NUMERIC(15,2)
      {int64_t{3}, int64_t{1}, int64_t{1}, 1.0, 2.0, 2.0},
  };
  post(port(), Form::Multipart, ordersText({o1, o2, o3}), itemsText(items), std::nullopt);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEDIDO"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEITEM"), 0);
  EXPECT_EQ(scalar("SELECT MST_PROX FROM ACADMEST"), 0);
  const auto log = logEntries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("Falha \"PostPedido\"\r\n", 0), 0u) << log[0];
  EXPECT_NE(log[0].find("numeric overflow"), std::string::npos) << log[0];

  // Sent again without the bad value, the batch is stored once, under the first codes.
  const std::vector<Item> fixed = {items[0], items[1], {int64_t{2}, int64_t{1}, int64_t{1}, 1.0, 1.0, 1.0}, items[3]};
  post(port(), Form::Multipart, ordersText({o1, o2, o3}), itemsText(fixed), mappingText({{1, 1}, {2, 2}, {3, 3}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEDIDO"), 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEITEM"), 4);
  EXPECT_EQ(scalar("SELECT MST_PROX FROM ACADMEST"), 3);
}

// Another connection (the management system) updates the counter row while a batch is
// being stored: the batch's own counter update waits, meets an update conflict when the
// other commits, and the batch is stored again and answered with its mapping.
TEST_F(PostPedido, CounterRowUpdatedByAnotherConnectionAtTheSameMoment) {
  db::Connection other([this](db::ConnectionSettings& s) { s = database.settings(); });
  other.startTransaction();
  other.execute("UPDATE ACADMEST SET MST_PROX = 77 WHERE MST_CADS = 'POS'");
  const std::vector<Item> items = {{int64_t{7}, int64_t{1}, int64_t{1}, 1.0, 2.0, 2.0},
                                   {int64_t{8}, int64_t{1}, int64_t{2}, 1.0, 2.0, 2.0}};
  std::thread poster([&] {
    post(port(), Form::Multipart, ordersText({kOrder7, kOrder8}), itemsText(items), mappingText({{7, 1}, {8, 2}}));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  other.commit();
  poster.join();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEDIDO"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEITEM"), 2);
  EXPECT_EQ(scalar("SELECT MST_PROX FROM ACADMEST"), 2);
  EXPECT_TRUE(logEntries().empty());
}

// Two server processes post to one database at the same time: every order that a reply
// maps is stored under that code, and every stored order was mapped in some reply.
TEST_F(PostPedido, TwoServerProcessesOnOneDatabase) {
  ServerProcess second(iniText(database.location()));
  second.start();
  constexpr int kClients = 12, kOrders = 20;
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      replies[c] = request(c % 2 ? second.port() : port(), "POST", "/forcavendas/postpedido",
                           {"Content-Type: multipart/form-data; boundary=b"}, handheldBatch(c, kOrders, 2), 300)
                       .body;
    });
  for (auto& t : clients) t.join();

  std::map<int64_t, std::string> notes;
  for (const auto& r : rows("SELECT CODIGO, OBSERVACAO FROM OSPEDIDO")) notes[r[0].asInt64()] = r[1].asString();
  size_t mapped = 0, answered = 0;
  for (int c = 0; c < kClients; ++c) {
    TMemTable mapping;
    datasetFromJson(resultOf(replies[c]), mapping);
    if (!mapping.active()) continue;  // failed: none of its orders may be stored (counted below)
    ++answered;
    ASSERT_EQ(mapping.rowCount(), size_t{kOrders});
    for (mapping.first(); !mapping.eof(); mapping.next()) {
      const int64_t code = mapping.asInteger("CODIGO_NOVO");
      EXPECT_EQ(notes[code], "c" + std::to_string(c) + "-" + std::to_string(mapping.asInteger("CODIGO_ANTIGO")));
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEITEM WHERE CODIGO_OSPEDIDO = " + std::to_string(code)), 2);
      ++mapped;
    }
  }
  EXPECT_EQ(notes.size(), mapped);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEITEM"), int64_t(2 * mapped));
  EXPECT_EQ(scalar("SELECT MST_PROX FROM ACADMEST"), scalar("SELECT MAX(CODIGO) FROM OSPEDIDO"));
  // Conflicts between the two processes are retried: every batch gets through.
  std::vector<std::string> log = logEntries(), secondLog = logEntriesOf(second);
  log.insert(log.end(), secondLog.begin(), secondLog.end());
  EXPECT_EQ(answered, size_t{kClients}) << (log.empty() ? "" : log[0]);
}

// The log folder cannot be written: the client gets a 500 that names no path of the
// server; the path and the lost entry go to stderr.
TEST_F(PostPedido, UnwritableLogIsReportedWithoutPaths) {
  server->stop();
  writeAll(server->dir() / "SRVERRO", "a file where the folder should be");
  server->captureStderr();
  server->start();
  auto body = multipartBody("b", {{"pedidos", paramObject("pedidos", "abc")}, {"itens", paramObject("itens", itemsText({}))}});
  const auto r = request(port(), "POST", "/forcavendas/postpedido", {"Content-Type: multipart/form-data; boundary=b"}, body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Unable to write the error log");
  server->stop();
  const std::string err = readTextFile(server->stderrFile());
  EXPECT_NE(err.find("Unable to write the error log: "), std::string::npos) << err;
  EXPECT_NE(err.find((server->dir() / "SRVERRO").string()), std::string::npos) << err;
  EXPECT_NE(err.find("Falha \"PostPedido\"\r\nCannot perform this operation on a closed dataset"), std::string::npos) << err;
}

TEST_F(PostPedido, DatabaseUnreachable) {
  server->stop();
  startServer("127.0.0.1/" + std::to_string(freePort()) + ":" + database.file().string());
  post(port(), Form::Multipart, ordersText({kOrder7}), itemsText({}), std::nullopt);
  const auto log = logEntries();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("Falha \"GetProximoCodigo\"\r\n", 0), 0u) << log[0];
  EXPECT_EQ(log[1].rfind("Falha \"PostPedido\"\r\nUnable to complete network request", 0), 0u) << log[1];
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEDIDO"), 0);
}

// Another program commits an order under the code just allocated: the insert meets
// the primary key, a new code is allocated and the order is stored under it.
TEST_F(PostPedido, CodeTakenByAnotherProgramIsAllocatedAgain) {
  exec("INSERT INTO OSPEDIDO (CODIGO) VALUES (120)");
  db::Connection other([this](db::ConnectionSettings& s) { s = database.settings(); });
  other.startTransaction();
  other.execute("INSERT INTO OSPEDIDO (CODIGO, STATUS) VALUES (121, 'X')");  // not yet committed
  std::thread poster([&] {
    post(port(), Form::Multipart, ordersText({kOrder7}), itemsText({}), mappingText({{7, 122}}));
  });
  // The server allocates 121 (the other order is not visible yet) and its insert waits
  // on the other transaction, which then commits.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  other.commit();
  poster.join();
  EXPECT_EQ(rows("SELECT STATUS FROM OSPEDIDO WHERE CODIGO = 121").at(0).at(0).asString(), "X");
  EXPECT_EQ(rows("SELECT NRPEDIDO_VENDEDOR FROM OSPEDIDO WHERE CODIGO = 122").at(0).at(0).asInt64(), 122);
  EXPECT_TRUE(logEntries().empty());
}

// 20 handhelds post 50 orders each at the same time: every order gets a code of its
// own and every mapping names the rows that were stored for that handheld.
TEST_F(PostPedido, SimultaneousBatchesGetDistinctCodes) {
  constexpr int kClients = 20, kOrders = 50;
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      // The batches are stored one at a time: the last reply can take a while.
      replies[c] = request(port(), "POST", "/forcavendas/postpedido", {"Content-Type: multipart/form-data; boundary=b"},
                           handheldBatch(c, kOrders, 1), 600)
                       .body;
    });
  for (auto& t : clients) t.join();

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEDIDO"), kClients * kOrders);
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT CODIGO) FROM OSPEDIDO"), kClients * kOrders);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEITEM"), kClients * kOrders);
  std::map<int64_t, std::string> notes;
  for (const auto& r : rows("SELECT CODIGO, OBSERVACAO FROM OSPEDIDO")) notes[r[0].asInt64()] = r[1].asString();
  std::set<int64_t> mapped;
  for (int c = 0; c < kClients; ++c) {
    TMemTable mapping;
    datasetFromJson(resultOf(replies[c]), mapping);
    ASSERT_TRUE(mapping.active()) << replies[c] << "\nlog: " << (logEntries().empty() ? "" : logEntries()[0]);
    ASSERT_EQ(mapping.rowCount(), size_t{kOrders});
    for (mapping.first(); !mapping.eof(); mapping.next()) {
      const int64_t code = mapping.asInteger("CODIGO_NOVO");
      EXPECT_EQ(notes[code], "c" + std::to_string(c) + "-" + std::to_string(mapping.asInteger("CODIGO_ANTIGO")));
      mapped.insert(code);
    }
  }
  EXPECT_EQ(mapped.size(), size_t{kClients * kOrders});
  EXPECT_EQ(scalar("SELECT MST_PROX FROM ACADMEST"), kClients * kOrders);
  EXPECT_TRUE(logEntries().empty());
}

namespace {

// Posts three batches at the same moment; the seconds each reply took.
std::vector<double> postThreeAtOnce(int port) {
  std::vector<double> took(3);
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; ++c)
    clients.emplace_back([&, c] {
      const auto start = std::chrono::steady_clock::now();
      request(port, "POST", "/forcavendas/postpedido", {"Content-Type: multipart/form-data; boundary=b"},
              handheldBatch(c, 1, 3));
      took[c] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
  for (auto& t : clients) t.join();
  return took;
}

}  // namespace

// A program that holds the counter row in a transaction it does not end: each batch
// gives up after the connect time-out (2 s here) on the row instead of waiting without
// limit, and without trying again; nothing is stored.
TEST_F(PostPedido, CounterRowHeldByAnotherProgramFailsBatchesWithinTheTimeLimit) {
  server->stop();
  startServer(database.location(), "ConnectTimeout=2\r\n");
  db::Connection other([this](db::ConnectionSettings& s) { s = database.settings(); });
  other.startTransaction();
  other.execute("UPDATE ACADMEST SET MST_PROX = 77 WHERE MST_CADS = 'POS'");
  for (double t : postThreeAtOnce(port())) EXPECT_LT(t, 3 * 2 + 2.0);  // one after another
  const auto log = logEntries();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& entry : log) {
    EXPECT_EQ(entry.rfind("Falha \"PostPedido\"\r\n", 0), 0u) << entry;
    EXPECT_NE(entry.find("kept a row of the batch locked for 2 s"), std::string::npos) << entry;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEDIDO"), 0);
  other.rollback();
  post(port(), Form::Multipart, ordersText({kOrder7}), itemsText({}), mappingText({{7, 1}}));
}

// A frozen database server (it keeps its connections and answers nothing): the
// batches posted meanwhile fail side by side within the connect time-out, not one
// after another; once it runs again, so does posting.
TEST(PostPedidoFreeze, BatchesFailSideBySideWithinTheConnectTimeout) {
  PrivateFirebird fb;
  TestDatabase database(fb.server(), true);
  {
    db::Connection c([&](db::ConnectionSettings& s) {
      s = database.settings();
      s.poolSize = 0;
    });
    c.execute("INSERT INTO ACADMEST (MST_CADS, MST_PROX) VALUES ('POS', 0)");
  }
  const auto& s = database.server();
  ServerProcess server("[DUNA1]\r\nDatabase=" + database.location() + "\r\nUsuario=" + s.user + "\r\nSenha=" +
                       s.password + "\r\nConnectTimeout=2\r\n");
  server.start();
  post(server.port(), Form::Multipart, ordersText({kOrder7}), itemsText({}), mappingText({{7, 1}}));  // one kept
  fb.run("freeze");
  for (double t : postThreeAtOnce(server.port())) EXPECT_LT(t, 2 + 2.5);
  fb.run("thaw");
  const auto log = errorLogEntries(server.dir() / "SRVERRO");
  EXPECT_EQ(log.size(), 6u);  // GetProximoCodigo and PostPedido for each
  post(server.port(), Form::Multipart, ordersText({kOrder8}), itemsText({}), mappingText({{8, 2}}));
  server.stop();
}

// ---- orders sent again (the handheld never got the reply)

namespace {

const std::vector<Item> kItems7 = {{int64_t{7}, int64_t{1}, int64_t{1}, 2.0, 25.0, 50.0},
                                   {int64_t{7}, int64_t{2}, int64_t{2}, 3.0, 10.0, 30.0}};

std::string repeatNotice(int handheld, int vendedor, int code) {
  return "Aviso \"PostPedido\"\r\nPedido " + std::to_string(handheld) + " do vendedor " + std::to_string(vendedor) +
         " recebido de novo: já gravado sob o código " + std::to_string(code) + ", não foi gravado outra vez";
}

std::string editedNotice(int handheld, int vendedor, int code, int first) {
  return "Aviso \"PostPedido\"\r\nPedido " + std::to_string(handheld) + " do vendedor " + std::to_string(vendedor) +
         " recebido de novo com outros valores: gravado sob o código " + std::to_string(code) + "; o primeiro foi " +
         std::to_string(first);
}

// The orders table with its columns the other way round and the values as integers.
std::string ordersReordered(const std::vector<Order>& orders) {
  std::vector<FieldDef> fields(kOrderFields.rbegin(), kOrderFields.rend());
  for (auto& f : fields)
    if (f.name.starts_with("VLR_")) f.type = DataType::Integer;
  std::vector<std::vector<FieldValue>> rows;
  for (const auto& o : orders) rows.push_back({o.observacao, o.desconto, o.bruto, o.data, o.vendedor, o.cliente, o.codigo});
  return tableText(fields, rows);
}

}  // namespace

// A batch sent again, whatever form and layout it comes in, is answered with the codes
// of the first time and stored nowhere else; the log notes each order.
TEST_F(PostPedido, BatchSentAgainIsStoredOnce) {
  const std::string items = itemsText(kItems7);
  const std::string mapping = mappingText({{7, 1}, {8, 2}});
  post(port(), Form::Multipart, ordersText({kOrder7, kOrder8}), items, mapping);
  EXPECT_TRUE(logEntries().empty());
  post(port(), Form::FormBody, ordersText({kOrder7, kOrder8}), items, mapping);
  // Columns in another order, numbers written as integers, the items the other way round.
  post(port(), Form::Query, ordersReordered({kOrder7, kOrder8}), itemsText({kItems7[1], kItems7[0]}), mapping);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEDIDO"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEITEM"), 2);
  EXPECT_EQ(scalar("SELECT MST_PROX FROM ACADMEST"), 2);
  const auto notice7 = repeatNotice(7, 3, 1), notice8 = repeatNotice(8, 4, 2);
  EXPECT_EQ(logEntries(), (std::vector<std::string>{notice7, notice8, notice7, notice8}));
  const auto records = rows("SELECT CODIGO_ANTIGO, CODIGO_NOVO FROM SRVDUNA_PEDIDO_RECEBIDO ORDER BY CODIGO_NOVO");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (db::Row{7, 1}));
  EXPECT_EQ(records[1], (db::Row{8, 2}));
}

// The handheld gives up on the reply: it closes its connection as soon as the request
// is out. The server stores the order all the same; sent again, it is not stored twice.
TEST_F(PostPedido, ClientGoneBeforeTheReplyThenSentAgain) {
  const std::string pedidos = ordersText({kOrder7}), itens = itemsText(kItems7);
  const std::string body = multipartBody("b", {{"pedidos", paramObject("pedidos", pedidos)},
                                               {"itens", paramObject("itens", itens)}});
  const int fd = connectTo(port());
  ASSERT_GE(fd, 0);
  const std::string req = "POST /forcavendas/postpedido HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  ::close(fd);
  for (int i = 0; i < 200 && scalar("SELECT COUNT(*) FROM OSPEDIDO") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM OSPEDIDO"), 1);
  post(port(), Form::Multipart, pedidos, itens, mappingText({{7, 1}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEDIDO"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEITEM"), 2);
  EXPECT_EQ(logEntries(), std::vector<std::string>{repeatNotice(7, 3, 1)});
}

// Orders taken since are sent with the one already stored: they are stored, it is not,
// and the mapping keeps the order of the batch.
TEST_F(PostPedido, SentAgainTogetherWithNewOrders) {
  post(port(), Form::Multipart, ordersText({kOrder7}), itemsText(kItems7), mappingText({{7, 1}}));
  const Order order9{int64_t{9}, int64_t{15}, int64_t{3}, {}, 5.0, 0.0, std::string("Novo")};
  std::vector<Item> items = kItems7;
  items.push_back({int64_t{9}, int64_t{1}, int64_t{1}, 1.0, 5.0, 5.0});
  items.push_back({int64_t{8}, int64_t{1}, int64_t{2}, 1.0, 20.0, 20.0});
  post(port(), Form::Multipart, ordersText({order9, kOrder7, kOrder8}), itemsText(items),
       mappingText({{9, 2}, {7, 1}, {8, 3}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEDIDO"), 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEITEM WHERE CODIGO_OSPEDIDO = 1"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEITEM WHERE CODIGO_OSPEDIDO = 2"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEITEM WHERE CODIGO_OSPEDIDO = 3"), 1);
  EXPECT_EQ(scalar("SELECT MST_PROX FROM ACADMEST"), 3);
  EXPECT_EQ(logEntries(), std::vector<std::string>{repeatNotice(7, 3, 1)});
}

// The same handheld code with any value of the order or of its items changed is another
// order (another handheld's order 7 among them): stored under a code of its own, and
// recognised itself when sent again.
TEST_F(PostPedido, AnyValueChangedIsANewOrder) {
  post(port(), Form::Multipart, ordersText({kOrder7}), itemsText(kItems7), mappingText({{7, 1}}));
  auto changed = [](auto change) {
    Order o = kOrder7;
    change(o);
    return ordersText({o});
  };
  auto changedItems = [](auto change) {
    std::vector<Item> items = kItems7;
    change(items);
    return itemsText(items);
  };
  std::vector<FieldDef> moreFields = kOrderFields;
  moreFields.push_back({.name = "PRIORIDADE", .type = DataType::Integer});
  const auto& o = kOrder7;
  const std::string withColumn =
      tableText(moreFields, {{o.codigo, o.cliente, o.vendedor, o.data, o.bruto, o.desconto, o.observacao, int64_t{1}}});
  const std::string orders = ordersText({kOrder7}), items = itemsText(kItems7);
  struct Case {
    std::string name, pedidos, itens;
  };
  const Case cases[] = {
      {"CLIENTE", changed([](Order& o) { o.cliente = int64_t{16}; }), items},
      {"VENDEDOR: another handheld's order 7", changed([](Order& o) { o.vendedor = int64_t{5}; }), items},
      {"DATA_OSPEDIDO", changed([](Order& o) { o.data = DateTime{46000.75}; }), items},
      {"VLR_BRUTO", changed([](Order& o) { o.bruto = 100.01; }), items},
      {"VLR_DESCONTO", changed([](Order& o) { o.desconto = 0.0; }), items},
      {"OBSERVACAO with a blank more", changed([](Order& o) { o.observacao = std::string("Entregar cedo "); }), items},
      {"OBSERVACAO null", changed([](Order& o) { o.observacao = {}; }), items},
      {"a column more", withColumn, items},
      {"an item's QUANTIDADE", orders, changedItems([](std::vector<Item>& i) { i[1].quantidade = 3.5; })},
      {"an item's product", orders, changedItems([](std::vector<Item>& i) { i[0].produto = int64_t{2}; })},
      {"an item less", orders, changedItems([](std::vector<Item>& i) { i.pop_back(); })},
      {"an item more", orders,
       changedItems([](std::vector<Item>& i) { i.push_back({int64_t{7}, int64_t{3}, int64_t{1}, 1.0, 1.0, 1.0}); })},
  };
  // Each is noted as the first order 7 of seller 3 sent again with other values (the
  // order of seller 5 is another order), and counted.
  int code = 1;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    post(port(), Form::Multipart, c.pedidos, c.itens, mappingText({{7, ++code}}));
    post(port(), Form::Multipart, c.pedidos, c.itens, mappingText({{7, code}}));
    const bool otherSeller = c.name.starts_with("VENDEDOR");
    if (!otherSeller) expected.push_back(editedNotice(7, 3, code, 1));
    expected.push_back(repeatNotice(7, otherSeller ? 5 : 3, code));
  }
  post(port(), Form::Multipart, orders, items, mappingText({{7, 1}}));
  expected.push_back(repeatNotice(7, 3, 1));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEDIDO"), code);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM RDB$INDICES WHERE RDB$INDEX_NAME = 'IX_SRVDUNA_PEDIDO_ANTIGO'"), 1);
  EXPECT_EQ(logEntries(), expected);
  EXPECT_EQ(expected[0],
            "Aviso \"PostPedido\"\r\nPedido 7 do vendedor 3 recebido de novo com outros valores: gravado sob o código 2; "
            "o primeiro foi 1");
  const auto metrics = request(port(), "GET", "/metrics/").body;
  EXPECT_NE(metrics.find("\nsrvdunapedido_orders_resent_changed_total " + std::to_string(std::size(cases) - 1) + "\n"),
            std::string::npos)
      << metrics;
}

// Two servers on one database get the same order at the same moment, 100 times (and a
// single server twice at once, 20 times): each order is stored once and both replies
// carry its code.
TEST_F(PostPedido, SameOrderSentTwiceAtOnceIsStoredOnce) {
  ServerProcess second(iniText(database.location()));
  second.start();
  constexpr int kTwoServers = 100, kOneServer = 20;
  int mismatches = 0;
  for (int round = 0; round < kTwoServers + kOneServer; ++round) {
    const int codigo = 1000 + round;
    const int ports[2] = {port(), round < kTwoServers ? second.port() : port()};
    std::vector<std::pair<int64_t, int64_t>> mapped[2];
    std::latch go(2);
    std::vector<std::thread> handhelds;
    for (int h = 0; h < 2; ++h)
      handhelds.emplace_back([&, h] {
        go.arrive_and_wait();
        mapped[h] = replyMapping(postHandheldOrder(ports[h], codigo, 3).body);
      });
    for (auto& t : handhelds) t.join();
    ASSERT_EQ(mapped[0].size(), 1u) << "round " << round;
    EXPECT_EQ(mapped[0][0].first, codigo);
    if (mapped[0] != mapped[1]) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
  const int64_t orders = kTwoServers + kOneServer;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEDIDO"), orders);
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT OBSERVACAO) FROM OSPEDIDO"), orders);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEITEM"), 3 * orders);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM SRVDUNA_PEDIDO_RECEBIDO"), orders);
  EXPECT_EQ(scalar("SELECT MST_PROX FROM ACADMEST"), scalar("SELECT MAX(CODIGO) FROM OSPEDIDO"));
  std::vector<std::string> log = logEntries(), secondLog = logEntriesOf(second);
  log.insert(log.end(), secondLog.begin(), secondLog.end());
  size_t notices = 0;
  for (const auto& entry : log) {
    EXPECT_EQ(entry.rfind("Aviso \"PostPedido\"\r\nPedido ", 0), 0u) << entry;
    ++notices;
  }
  EXPECT_EQ(notices, size_t(orders));
}

// The record lives in the database: a server started again knows the orders of before.
TEST_F(PostPedido, SentAgainAfterTheServerRestarted) {
  post(port(), Form::Multipart, ordersText({kOrder7}), itemsText(kItems7), mappingText({{7, 1}}));
  server->stop();
  server->captureStderr();
  server->start();
  post(port(), Form::Multipart, ordersText({kOrder7}), itemsText(kItems7), mappingText({{7, 1}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEDIDO"), 1);
  EXPECT_EQ(logEntries(), std::vector<std::string>{repeatNotice(7, 3, 1)});
  EXPECT_EQ(server->stderrText().find("FAIL orders"), std::string::npos) << server->stderrText();
}

// An order is recognised for [PEDIDOS] DiasRepeticao days: older records are deleted by
// the first batch of a server (and hourly), and one past its days that is still there
// counts as gone: the order sent then is stored anew.
TEST_F(PostPedido, RecordsLastDiasRepeticaoDays) {
  const std::string pedidos = ordersText({kOrder7}), itens = itemsText(kItems7);
  post(port(), Form::Multipart, pedidos, itens, mappingText({{7, 1}}));
  auto age = [this](const std::string& where, int days) {
    exec("UPDATE SRVDUNA_PEDIDO_RECEBIDO SET RECEBIDO_EM = CURRENT_TIMESTAMP - " + std::to_string(days) + " WHERE " + where);
  };
  age("CODIGO_NOVO = 1", 8);
  for (auto [name, days] : {std::pair{"oito dias", 8}, {"seis dias", 6}}) {
    exec("INSERT INTO SRVDUNA_PEDIDO_RECEBIDO (ASSINATURA, CODIGO_ANTIGO, CODIGO_NOVO, RECEBIDO_EM) "
         "VALUES (:A, 0, 0, CURRENT_TIMESTAMP - CAST(:D AS INTEGER))",
         {{"A", name}, {"D", days}});
  }
  auto kept = [this] {
    std::set<std::string> out;
    for (const auto& r : rows("SELECT TRIM(ASSINATURA) FROM SRVDUNA_PEDIDO_RECEBIDO WHERE CODIGO_NOVO = 0"))
      out.insert(r.at(0).asString());
    return out;
  };

  // 30 days: eight days old is still recent; nothing is deleted.
  server->stop();
  startServer(database.location(), "[PEDIDOS]\r\nDiasRepeticao=30\r\n");
  post(port(), Form::Multipart, pedidos, itens, mappingText({{7, 1}}));
  EXPECT_EQ(kept(), (std::set<std::string>{"oito dias", "seis dias"}));

  // 7 days (the default): the first batch deletes what is older, the order is stored anew.
  server->stop();
  startServer(database.location());
  post(port(), Form::Multipart, pedidos, itens, mappingText({{7, 2}}));
  EXPECT_EQ(kept(), std::set<std::string>{"seis dias"});
  // Past its days before the next purge: stored anew, the record taken over.
  age("CODIGO_NOVO = 2", 8);
  post(port(), Form::Multipart, pedidos, itens, mappingText({{7, 3}}));
  post(port(), Form::Multipart, pedidos, itens, mappingText({{7, 3}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEDIDO"), 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM SRVDUNA_PEDIDO_RECEBIDO WHERE CODIGO_ANTIGO = 7"), 1);
}

// DiasRepeticao=0: orders are stored as often as they come, and no table is made; once
// turned on, the first batch makes it.
TEST_F(PostPedido, RecordTurnedOff) {
  server->stop();
  exec("DROP TABLE SRVDUNA_PEDIDO_RECEBIDO");  // made by the server of SetUp at its start
  startServer(database.location(), "[PEDIDOS]\r\nDiasRepeticao=0\r\n");
  post(port(), Form::Multipart, ordersText({kOrder7}), itemsText(kItems7), mappingText({{7, 1}}));
  post(port(), Form::Multipart, ordersText({kOrder7}), itemsText(kItems7), mappingText({{7, 2}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEITEM"), 4);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'SRVDUNA_PEDIDO_RECEBIDO'"), 0);
  EXPECT_TRUE(logEntries().empty());

  // Turned on while the server runs: the first batch makes the table.
  writeAll(server->dir() / "srvdunapedido.ini", iniText(database.location(), "[PEDIDOS]\r\nDiasRepeticao=7\r\n") +
                                                    "[SERVER]\r\nPorta=" + std::to_string(port()) + "\r\n");
  post(port(), Form::Multipart, ordersText({kOrder7}), itemsText(kItems7), mappingText({{7, 3}}));
  post(port(), Form::Multipart, ordersText({kOrder7}), itemsText(kItems7), mappingText({{7, 3}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEDIDO"), 3);
  EXPECT_EQ(logEntries(), std::vector<std::string>{repeatNotice(7, 3, 3)});
}

// A login that may not make the table (or not use the one there): the server says so
// once, at start, and in --check, and stores orders as before.
TEST_F(PostPedido, LoginWithoutRightsOnTheRecord) {
  std::random_device rd;
  const std::string user = "VEND" + std::to_string(::getpid()) + "_" + std::to_string(rd() % 100000);
  exec("CREATE USER " + user + " PASSWORD 'vend'");
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } dropUser{[&] {
    try {
      exec("DROP USER " + user);
    } catch (...) {
    }
  }};
  for (const char* table : {"OSPEDIDO", "OSPEITEM", "ACADPROD", "ACADMEST"})
    exec(std::string("GRANT ALL ON ") + table + " TO " + user);
  const std::string ini = "[DUNA1]\r\nDatabase=" + database.location() + "\r\nUsuario=" + user + "\r\nSenha=vend\r\n";
  const std::string fail = "FAIL orders: the table SRVDUNA_PEDIDO_RECEBIDO cannot be used (";
  int code = 0;
  for (const char* c : {"the table of another login", "no table, no right to make it"}) {
    SCOPED_TRACE(c);
    server->stop();
    if (code) exec("DROP TABLE SRVDUNA_PEDIDO_RECEBIDO");
    ServerProcess limited(ini);
    const std::string check = run(limited.dir().string() + "/srvdunapedido --check 2>&1; echo \"exit=$?\"");
    EXPECT_NE(check.find(fail), std::string::npos) << check;
    EXPECT_NE(check.find("exit=1"), std::string::npos) << check;
    limited.captureStderr();
    limited.start();
    post(limited.port(), Form::Multipart, ordersText({kOrder7}), itemsText(kItems7), mappingText({{7, ++code}}));
    post(limited.port(), Form::Multipart, ordersText({kOrder7}), itemsText(kItems7), mappingText({{7, ++code}}));
    limited.stop();
    const std::string err = limited.stderrText();
    const auto first = err.find("srvdunapedido: " + fail);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("srvdunapedido: " + fail, first + 1), std::string::npos) << err;
    EXPECT_TRUE(logEntriesOf(limited).empty());
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEDIDO"), 4);
}

// ---- statements kept prepared with the pooled attachment

namespace {

// Runs one DDL statement on its own attachment, waiting 3 s at most on locks (what
// other attachments hold only until asked is then let go): the error text, empty when
// it committed.
std::string ddlOutcome(const TestDatabase& database, const std::string& sql, bool wait = true) {
  db::Connection other([&](db::ConnectionSettings& s) {
    s = database.settings();
    s.poolSize = 0;
  });
  try {
    if (wait)
      other.startTransaction(3);
    else
      other.startTransaction(db::Connection::LockWait::NoWait);
    other.execute(sql);
    other.commit();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

}  // namespace

// While the server keeps the order statements prepared, another attachment cannot drop
// what they use; once the server has been idle for a while they are gone, and the
// index and the order tables can be dropped.
TEST_F(PostPedido, KeptStatementsLetOrderTablesBeDroppedOnceIdle) {
  // MAX(CODIGO) of the counter update reads through this index.
  exec("CREATE DESCENDING INDEX IX_OSPEDIDO_CODIGO_DESC ON OSPEDIDO (CODIGO)");
  post(port(), Form::Multipart, ordersText({kOrder7}), itemsText({{int64_t{7}, int64_t{1}, int64_t{1}, 1.0, 2.0, 2.0}}),
       mappingText({{7, 1}}));
  post(port(), Form::Multipart, ordersText({kOrder8}), itemsText({{int64_t{8}, int64_t{1}, int64_t{2}, 1.0, 3.0, 3.0}}),
       mappingText({{8, 2}}));
  EXPECT_NE(ddlOutcome(database, "DROP INDEX IX_OSPEDIDO_CODIGO_DESC", false), "") << "the statements were not kept";

  // This test's own attachments (they wrote the fixture's rows) are no part of it.
  conn.close();
  db::AttachmentPool::instance().closeAll();
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  for (const std::string sql : {"DROP INDEX IX_OSPEDIDO_CODIGO_DESC", "DROP TABLE OSPEITEM", "DROP TABLE ACADMEST",
                                "DROP TABLE SRVDUNA_PEDIDO_RECEBIDO", "DROP TABLE OSPEDIDO"})
    EXPECT_EQ(ddlOutcome(database, sql), "") << sql;
}

// A column added to the order tables by another attachment (with a default), between
// two batches and again after the server was idle: every order is stored with its
// values, and those stored after the change with the new column's default (statements
// kept from before it are prepared again).
TEST_F(PostPedido, ColumnAddedToOrderTablesBetweenBatches) {
  int code = 0;
  auto postOne = [&](int handheld) {
    ++code;
    Order o = kOrder7;
    o.codigo = int64_t{handheld};
    post(port(), Form::Multipart, ordersText({o}),
         itemsText({{int64_t{handheld}, int64_t{1}, int64_t{2}, 2.0, 4.0, 8.0}}), mappingText({{handheld, code}}));
  };
  postOne(1);
  EXPECT_EQ(ddlOutcome(database, "ALTER TABLE OSPEDIDO ADD ORIGEM VARCHAR(10) DEFAULT 'palm' NOT NULL"), "");
  EXPECT_EQ(ddlOutcome(database, "ALTER TABLE OSPEITEM ADD PESO INTEGER DEFAULT 5"), "");
  postOne(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  postOne(3);
  const auto orders = rows("SELECT CODIGO, CLIENTE, VLR_BRUTO, OBSERVACAO, ORIGEM FROM OSPEDIDO ORDER BY CODIGO");
  ASSERT_EQ(orders.size(), 3u);
  for (size_t r = 0; r < orders.size(); ++r) {
    EXPECT_EQ(orders[r][0].asInt64(), int64_t(r + 1));
    EXPECT_EQ(orders[r][1].asInt64(), 15);
    EXPECT_DOUBLE_EQ(orders[r][2].asDouble(), 100.0);
    EXPECT_EQ(orders[r][3].asString(), "Entregar cedo");
    EXPECT_EQ(orders[r][4].asString(), "palm") << "order " << r;
  }
  const auto items = rows("SELECT CODIGO_OSPEDIDO, UNIDADE, VLR_TOTPRODUTO, PESO FROM OSPEITEM ORDER BY 1");
  ASSERT_EQ(items.size(), 3u);
  for (size_t r = 0; r < items.size(); ++r) {
    EXPECT_EQ(items[r][0].asInt64(), int64_t(r + 1));
    EXPECT_EQ(items[r][1].asString(), "UN");
    EXPECT_DOUBLE_EQ(items[r][2].asDouble(), 8.0);
    // Firebird reads the nullable column of a row stored before it existed as null.
    if (r == 0)
      EXPECT_TRUE(items[r][3].isNull());
    else
      EXPECT_EQ(items[r][3].asInt64(), 5) << "item " << r;
  }
  EXPECT_EQ(scalar("SELECT MST_PROX FROM ACADMEST"), 3);
  EXPECT_TRUE(logEntries().empty());
}

// Four handhelds sending batch after batch at once, on attachments that carry the
// statements from one batch to the next: each order stored once, under its own code,
// with its own values.
TEST_F(PostPedido, FourClientsBatchAfterBatchOnKeptStatements) {
  constexpr int kClients = 4, kBatches = 6, kOrders = 3;
  std::vector<std::vector<std::string>> replies(kClients, std::vector<std::string>(kBatches));
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int b = 0; b < kBatches; ++b)
        replies[c][b] = request(port(), "POST", "/forcavendas/postpedido",
                                {"Content-Type: multipart/form-data; boundary=b"},
                                handheldBatch(c * kBatches + b, kOrders, 2), 60)
                            .body;
    });
  for (auto& t : clients) t.join();

  constexpr int kAll = kClients * kBatches * kOrders;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEDIDO"), kAll);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM OSPEITEM"), kAll * 2);
  std::map<int64_t, std::string> notes;
  for (const auto& r : rows("SELECT CODIGO, OBSERVACAO FROM OSPEDIDO")) notes[r[0].asInt64()] = r[1].asString();
  std::set<int64_t> mapped;
  for (int c = 0; c < kClients; ++c)
    for (int b = 0; b < kBatches; ++b) {
      TMemTable mapping;
      datasetFromJson(resultOf(replies[c][b]), mapping);
      ASSERT_TRUE(mapping.active()) << replies[c][b];
      ASSERT_EQ(mapping.rowCount(), size_t{kOrders});
      for (mapping.first(); !mapping.eof(); mapping.next()) {
        const int64_t code = mapping.asInteger("CODIGO_NOVO");
        EXPECT_EQ(notes[code], "c" + std::to_string(c * kBatches + b) + "-" +
                                   std::to_string(mapping.asInteger("CODIGO_ANTIGO")));
        mapped.insert(code);
      }
    }
  EXPECT_EQ(mapped.size(), size_t{kAll});
  EXPECT_EQ(scalar("SELECT SUM(VLR_TOTPRODUTO) FROM OSPEITEM"), kClients * kBatches * (1 + 2 + 3) * (1 + 2));
  EXPECT_EQ(scalar("SELECT MST_PROX FROM ACADMEST"), kAll);
  EXPECT_TRUE(logEntries().empty());
}
