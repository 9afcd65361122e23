#pragma once
// postpedido as a handheld sends it, for tests that need the order path over HTTP.
#include <string>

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

}  // namespace duna::test
