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

// A parameter as the client library sends it: a parameter JSON object, encoded.
inline std::string encodedParam(const std::string& name, const std::string& text) {
  return "{\"ObjectType\":\"toParam\", \"Direction\":\"odIN\", \"Encoded\":\"true\", \"ValueType\":\"ovString\", \"" + name +
         "\":\"" + base64Encode(text) + "\"}";
}

// postpedido with an orders table of no rows: it goes to the database (the order
// lock, the counter row, the commit) and posts nothing.
// Its body, a multipart form with the boundary b0.
inline std::string emptyBatchBody() {
  TMemTable t;
  t.addField({.name = "CODIGO", .type = DataType::Integer});
  t.open();
  const std::string table = datasetToJson(t, {}, true);
  return multipartBody("b0", {{"pedidos", encodedParam("pedidos", table)}, {"itens", encodedParam("itens", table)}});
}
inline HttpReply postEmptyBatch(int port, int timeoutSeconds = 120) {
  return request(port, "POST", "/forcavendas/postpedido", {"Content-Type: multipart/form-data; boundary=b0"},
                 emptyBatchBody(), timeoutSeconds);
}

// A handheld's batch as the client library posts it: `orders` orders of salesperson
// `vendedor` with handheld codes from `firstCode` on, each with `items` items
// (products 1..items). The same arguments give the same orders, which a server stores
// once however often they are sent.
inline std::string handheldBatchBody(const std::string& boundary, int firstCode, int orders, int items, int vendedor = 3) {
  TMemTable pedidos, itens;
  for (auto [name, type] : {std::pair{"CODIGO", DataType::Integer}, {"CLIENTE", DataType::Integer},
                            {"VENDEDOR", DataType::Integer}, {"DATA_OSPEDIDO", DataType::DateTime},
                            {"VLR_BRUTO", DataType::Float}, {"VLR_DESCONTO", DataType::Float},
                            {"OBSERVACAO", DataType::String}})
    pedidos.addField({.name = name, .type = type, .size = type == DataType::String ? 500 : 0});
  for (auto [name, type] : {std::pair{"CODIGO_OSPEDIDO", DataType::Integer}, {"SEQ_PRODUTO", DataType::Integer},
                            {"COD_PRODUTO", DataType::Integer}, {"QUANTIDADE", DataType::Float},
                            {"VLR_UNITARIO", DataType::Float}, {"VLR_TOTAL", DataType::Float}})
    itens.addField({.name = name, .type = type});
  pedidos.open();
  itens.open();
  for (int codigo = firstCode; codigo < firstCode + orders; ++codigo) {
    pedidos.append();
    const FieldValue order[] = {int64_t{codigo}, int64_t{10}, int64_t{vendedor}, DateTime{46000}, 100.0, 10.0,
                                std::string("Pedido " + std::to_string(codigo))};
    for (size_t f = 0; f < std::size(order); ++f) pedidos.setValue(f, order[f]);
    for (int i = 1; i <= items; ++i) {
      itens.append();
      const FieldValue item[] = {int64_t{codigo}, int64_t{i}, int64_t{i}, 2.0, 25.0, 50.0};
      for (size_t f = 0; f < std::size(item); ++f) itens.setValue(f, item[f]);
    }
  }
  return multipartBody(boundary, {{"pedidos", encodedParam("pedidos", datasetToJson(pedidos, {}, true))},
                                  {"itens", encodedParam("itens", datasetToJson(itens, {}, true))}});
}

// One order of that form, posted.
inline HttpReply postHandheldOrder(int port, int codigo, int vendedor, int items = 3, int timeoutSeconds = 60) {
  return request(port, "POST", "/forcavendas/postpedido", {"Content-Type: multipart/form-data; boundary=hh0"},
                 handheldBatchBody("hh0", codigo, 1, items, vendedor), timeoutSeconds);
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
