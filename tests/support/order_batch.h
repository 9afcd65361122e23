#pragma once
// postpedido as a handheld sends it, for tests that need the order path over HTTP.
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "dataset/dataset_json.h"
#include "dataset/mem_table.h"
#include "support/http_client.h"

namespace duna::test {

// postpedido with an orders table of no rows: it goes to the database (the order
// lock, the counter row, the commit) and posts nothing.
inline HttpReply postEmptyBatch(int port, int timeoutSeconds = 120) {
  TMemTable t;
  t.addField({.name = "CODIGO", .type = DataType::Integer});
  t.open();
  const std::string table = datasetToJson(t, {}, true);
  auto param = [](const std::string& name, const std::string& text) {
    return "{\"ObjectType\":\"toParam\", \"Direction\":\"odIN\", \"Encoded\":\"true\", \"ValueType\":\"ovString\", \"" + name +
           "\":\"" + base64Encode(text) + "\"}";
  };
  auto body = multipartBody("b0", {{"pedidos", param("pedidos", table)}, {"itens", param("itens", table)}});
  return request(port, "POST", "/forcavendas/postpedido", {"Content-Type: multipart/form-data; boundary=b0"}, body,
                 timeoutSeconds);
}

// One handheld order as the client library posts it: order `codigo` of salesperson
// `vendedor` with `items` items (products 1..items). The same arguments give the same
// order, which a server stores once however often it is sent.
inline std::string handheldOrderBody(const std::string& boundary, int codigo, int vendedor, int items = 3) {
  TMemTable orders, lines;
  for (auto [name, type] : {std::pair{"CODIGO", DataType::Integer}, {"CLIENTE", DataType::Integer},
                            {"VENDEDOR", DataType::Integer}, {"DATA_OSPEDIDO", DataType::DateTime},
                            {"VLR_BRUTO", DataType::Float}, {"VLR_DESCONTO", DataType::Float},
                            {"OBSERVACAO", DataType::String}})
    orders.addField({.name = name, .type = type, .size = type == DataType::String ? 500 : 0});
  for (auto [name, type] : {std::pair{"CODIGO_OSPEDIDO", DataType::Integer}, {"SEQ_PRODUTO", DataType::Integer},
                            {"COD_PRODUTO", DataType::Integer}, {"QUANTIDADE", DataType::Float},
                            {"VLR_UNITARIO", DataType::Float}, {"VLR_TOTAL", DataType::Float}})
    lines.addField({.name = name, .type = type});
  orders.open();
  lines.open();
  orders.append();
  const FieldValue order[] = {int64_t{codigo}, int64_t{10}, int64_t{vendedor}, DateTime{46000},
                              25.0 * items,    0.0,         std::string("Pedido " + std::to_string(codigo))};
  for (size_t f = 0; f < std::size(order); ++f) orders.setValue(f, order[f]);
  for (int i = 1; i <= items; ++i) {
    lines.append();
    const FieldValue item[] = {int64_t{codigo}, int64_t{i}, int64_t{i}, 1.0, 25.0, 25.0};
    for (size_t f = 0; f < std::size(item); ++f) lines.setValue(f, item[f]);
  }
  auto param = [](const std::string& name, const std::string& text) {
    return "{\"ObjectType\":\"toParam\", \"Direction\":\"odIN\", \"Encoded\":\"true\", \"ValueType\":\"ovString\", \"" + name +
           "\":\"" + base64Encode(text) + "\"}";
  };
  return multipartBody(boundary, {{"pedidos", param("pedidos", datasetToJson(orders, {}, true))},
                                  {"itens", param("itens", datasetToJson(lines, {}, true))}});
}

inline HttpReply postHandheldOrder(int port, int codigo, int vendedor, int items = 3, int timeoutSeconds = 60) {
  return request(port, "POST", "/forcavendas/postpedido", {"Content-Type: multipart/form-data; boundary=hh0"},
                 handheldOrderBody("hh0", codigo, vendedor, items), timeoutSeconds);
}

// The (handheld code, stored code) pairs of a postpedido reply; empty when it carries
// no mapping.
inline std::vector<std::pair<int64_t, int64_t>> replyMapping(const std::string& body) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (std::string key : {"\"result\":\"", "\"Result\":\""}) {
    auto p = body.find(key);
    if (p == std::string::npos) continue;
    p += key.size();
    TMemTable mapping;
    datasetFromJson(base64Decode(body.substr(p, body.find('"', p) - p)), mapping);
    if (!mapping.active()) break;
    for (mapping.first(); !mapping.eof(); mapping.next())
      out.emplace_back(mapping.asInteger("CODIGO_ANTIGO"), mapping.asInteger("CODIGO_NOVO"));
    break;
  }
  return out;
}

}  // namespace duna::test
