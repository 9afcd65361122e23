#pragma once
// What the tests of the kitchen screens share: the server's credentials, a table's
// items, the print request, and what the database and CUPS then hold.
#include <cups/cups.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/base64.h"
#include "db/connection.h"
#include "support/http_client.h"

namespace duna::test {

inline const std::string OK = "{\"MESSAGE\":\"OK\",  \"RESULT\":\"OK\"}";
inline const std::string kAuth = "Basic " + base64Encode("cozinha:segredo");

inline void addItems(db::Connection& conn, int mesa, int count, int prod, const std::string& obs = "") {
  conn.startTransaction();
  for (int seq = 1; seq <= count; ++seq)
    conn.execute("INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD, QUANTIDADE, OBS, IMPRIMIR) VALUES "
                 "(:M, :S, :P, 2, :O, 'S')",
                 {{"M", mesa}, {"S", seq}, {"P", prod}, {"O", obs}});
  conn.commit();
}

inline std::string imprimir(int port, int mesa) {
  return request(port, "GET", "/gourmet/imprimiitens?codmesa=" + std::to_string(mesa), {"Authorization: " + kAuth}, {}, 60)
      .body;
}

// How many times each item of the table is on the screen (entries, ready or not).
inline std::vector<int> onScreen(db::Connection& conn, const std::string& screen, int mesa, int items) {
  std::vector<int> out(size_t(items), 0);
  for (const auto& r : conn.query("SELECT SEQ_ITEM FROM DUNA_TELA_ITEM WHERE TELA = :T AND COD_MESA = :M",
                                  {{"T", screen}, {"M", mesa}})
                           .rows) {
    const int seq = r.at(0).asInt32();
    if (seq >= 1 && seq <= items) ++out[size_t(seq - 1)];
  }
  return out;
}

inline std::vector<std::string> flags(db::Connection& conn, int mesa) {
  std::vector<std::string> out;
  for (const auto& r :
       conn.query("SELECT IMPRIMIR FROM MESA_ITEM WHERE COD_MESA = :M ORDER BY SEQ_ITEM", {{"M", mesa}}).rows)
    out.push_back(r.at(0).asString());
  return out;
}

// Tickets of a table that came out on a queue (not aborted or cancelled), by item.
inline std::vector<int> tickets(const std::string& queue, int mesa, int items) {
  cups_job_t* jobs = nullptr;
  const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
  std::vector<int> out(size_t(items), 0);
  for (int i = 0; i < n; ++i) {
    if (jobs[i].state == IPP_JSTATE_ABORTED || jobs[i].state == IPP_JSTATE_CANCELED || !jobs[i].title) continue;
    int m = 0, s = 0;
    if (std::sscanf(jobs[i].title, "MESA %d SEQUENCIA %d", &m, &s) == 2 && m == mesa && s >= 1 && s <= items)
      ++out[size_t(s - 1)];
  }
  cupsFreeJobs(n, jobs);
  return out;
}

inline int sum(const std::vector<int>& v) {
  int n = 0;
  for (int x : v) n += x;
  return n;
}

}  // namespace duna::test
