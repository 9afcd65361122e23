// The limit for the pooler's query over HTTP: a direct Firebird client running the same
// query on kept attachments (one per thread, prepared once), fetching every row, for a
// fixed time. Prints queries per second.
// Usage: bench_direct_query LOCATION USER PASSWORD ROWS THREADS SECONDS
#include <firebird/Interface.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/direct_orders.h"

using namespace Firebird;
using namespace duna;

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s LOCATION USER PASSWORD ROWS THREADS SECONDS\n", argv[0]);
    return 2;
  }
  db::ConnectionSettings s;
  s.database = argv[1];
  s.userName = argv[2];
  s.password = argv[3];
  // The row count goes through atoi before it enters the SQL, so only an integer can land there:
  // ROWS of 500 gives "SELECT FIRST 500 ...", and text that is no number gives 0.
  const std::string sql = "SELECT FIRST " + std::to_string(std::atoi(argv[4])) +
                          " CODIGO, NOME, UNIDADE, PRECO, GRUPO, ATUALIZADO FROM PRODUTOS ORDER BY CODIGO";
  const int threads = std::atoi(argv[5]);
  const double seconds = std::atof(argv[6]);
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  // The threads capture by reference and share s and sql, which nobody changes once they run;
  // attachment, status and row buffer belong to one thread each.
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      IMaster* master = fb_get_master_interface();
      ThrowStatusWrapper st(master->getStatus());
      try {
        IAttachment* att = bench::attachDirect(master, st, s);
        ITransaction* tra = att->startTransaction(&st, sizeof bench::kTpb, bench::kTpb);
        IStatement* stmt = att->prepare(&st, tra, 0, sql.c_str(), SQL_DIALECT_V6, IStatement::PREPARE_PREFETCH_METADATA);
        // The prepared statement outlives this transaction, so the loop can reuse it and pay only
        // for a new transaction and cursor per query.
        tra->commit(&st);
        IMessageMetadata* out = stmt->getOutputMetadata(&st);
        // Holds one row; each fetch overwrites the one before.
        std::vector<unsigned char> buf(out->getMessageLength(&st));
        while (!stop) {
          tra = att->startTransaction(&st, sizeof bench::kTpb, bench::kTpb);
          IResultSet* rs = stmt->openCursor(&st, tra, nullptr, nullptr, out, 0);
          // An error throws through the status wrapper, so leaving this loop means the rows ran
          // out.
          while (rs->fetchNext(&st, buf.data()) == IStatus::RESULT_OK) {
          }
          rs->close(&st);
          tra->commit(&st);
          ++done;
        }
        out->release();
        stmt->free(&st);
        att->detach(&st);
      } catch (const FbException& e) {
        char msg[1024];
        master->getUtilInterface()->formatStatus(msg, sizeof msg, e.getStatus());
        std::fprintf(stderr, "direct client: %s\n", msg);
        std::exit(1);
      }
      st.dispose();
    });
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  // Read before the joins: queries still running at the stop count neither in n nor in elapsed,
  // though the threads finish them.
  const long n = done.load();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (auto& t : pool) t.join();
  std::printf("%.0f\n", n / elapsed);
}
