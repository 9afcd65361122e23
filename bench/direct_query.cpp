// The limit for the pooler's query over HTTP: a direct Firebird client running the same
// query on kept attachments (one per thread, prepared once), fetching every row, for a
// fixed time. Prints queries per second; with a seventh argument "p50", the median
// time of one query in microseconds instead.
// Usage: bench_direct_query LOCATION USER PASSWORD ROWS THREADS SECONDS [p50]
#include <firebird/Interface.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/direct_orders.h"

using namespace Firebird;
using namespace duna;

// Each thread has its own attachment, statement and buffers; the threads share only the settings,
// the SQL text, the counter, the stop flag and the locked list of times. This thread sleeps for
// the run, raises the flag, reads the counter and joins.
int main(int argc, char** argv) {
  if (argc != 7 && !(argc == 8 && std::string_view(argv[7]) == "p50")) {
    std::fprintf(stderr, "usage: %s LOCATION USER PASSWORD ROWS THREADS SECONDS [p50]\n", argv[0]);
    return 2;
  }
  db::ConnectionSettings s;
  s.database = argv[1];
  s.userName = argv[2];
  s.password = argv[3];
  // atoi makes the row count a number before it joins the SQL text: "50" gives SELECT FIRST 50,
  // and text without leading digits gives FIRST 0.
  const std::string sql = "SELECT FIRST " + std::to_string(std::atoi(argv[4])) +
                          " CODIGO, NOME, UNIDADE, PRECO, GRUPO, ATUALIZADO FROM PRODUTOS ORDER BY CODIGO";
  const int threads = std::atoi(argv[5]);
  const double seconds = std::atof(argv[6]);
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  const bool latency = argc == 8;
  std::mutex timesLock;
  std::vector<double> times;  // microseconds per query, every thread's
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      IMaster* master = fb_get_master_interface();
      ThrowStatusWrapper st(master->getStatus());
      try {
        IAttachment* att = bench::attachDirect(master, st, s);
        ITransaction* tra = att->startTransaction(&st, sizeof bench::kTpb, bench::kTpb);
        IStatement* stmt = att->prepare(&st, tra, 0, sql.c_str(), SQL_DIALECT_V6, IStatement::PREPARE_PREFETCH_METADATA);
        // The prepared statement outlives this transaction; each run below opens its cursor in a
        // new one.
        tra->commit(&st);
        IMessageMetadata* out = stmt->getOutputMetadata(&st);
        std::vector<unsigned char> buf(out->getMessageLength(&st));
        std::vector<double> mine;
        // The flag is tested between queries only, so one already under way runs to its end.
        while (!stop) {
          const auto q0 = std::chrono::steady_clock::now();
          tra = att->startTransaction(&st, sizeof bench::kTpb, bench::kTpb);
          IResultSet* rs = stmt->openCursor(&st, tra, nullptr, nullptr, out, 0);
          // Every row overwrites the same buffer and is dropped: the loop pays for the fetch
          // alone.
          while (rs->fetchNext(&st, buf.data()) == IStatus::RESULT_OK) {
          }
          rs->close(&st);
          tra->commit(&st);
          ++done;
          if (latency)
            mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - q0).count());
        }
        {
          // Merged once, after the loop, so that threads don't wait for the lock while being
          // timed.
          std::lock_guard lock(timesLock);
          times.insert(times.end(), mine.begin(), mine.end());
        }
        out->release();
        stmt->free(&st);
        att->detach(&st);
      } catch (const FbException& e) {
        char msg[1024];
        master->getUtilInterface()->formatStatus(msg, sizeof msg, e.getStatus());
        std::fprintf(stderr, "direct client: %s\n", msg);
        // Ends the whole process, so a failure in one thread leaves no figure on stdout.
        std::exit(1);
      }
      st.dispose();
    });
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  // Read before the joins, as is the elapsed time, so that waiting for the last queries does not
  // stretch the interval.
  const long n = done.load();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (auto& t : pool) t.join();
  if (latency && !times.empty()) {
    // Puts only the middle element in its place, without a full sort; with 4 times it is index 2,
    // the upper of the middle two.
    std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2), times.end());
    std::printf("%.0f\n", times[times.size() / 2]);
  } else {
    std::printf("%.0f\n", n / elapsed);
  }
}
