// Change batches over HTTP against the same inserts made by a direct client.
//
// Direct: one kept attachment over the Firebird API, the insert prepared once, 10,000
// rows of 10 columns with a commit after every 100.
// HTTP: the server program on the same database; "ApplyUpdates" with one change batch
// of the same 10,000 inserts, and "ApplyUpdates_MassiveCache" with a list of 100
// batches of 100 inserts, sent as a remote client sends them (multipart fields holding
// parameter JSON objects).
// In-process: the same batch applied by the pooler's code on a kept connection, without
// HTTP: where the time goes.
// Large batch: one batch of about 48 MB applied and refused over HTTP, with the server's
// peak memory.
// Rounds alternate on the same database, each with rows of its own. Needs the DUNA_FB_*
// variables of scripts/services/firebird: run bench/run_apply_updates.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/direct_orders.h"
#include "base/base64.h"
#include "pooler/batch_apply.h"
#include "support/change_batch_text.h"
#include "support/firebird_test_db.h"
#include "support/server_process.h"

using namespace duna;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRows = 10000, kRounds = 5, kBatches = 100;

const char* const kTable =
    "CREATE TABLE BENCH10 (ID INTEGER NOT NULL PRIMARY KEY, NOME VARCHAR(40), QTD INTEGER, PRECO DOUBLE PRECISION, "
    "VALOR NUMERIC(15,2), MOMENTO TIMESTAMP, UNIDADE VARCHAR(6), GRANDE BIGINT, DIA DATE, FLAG SMALLINT)";

const std::vector<test::BatchFieldText> kFields = {
    {.name = "ID", .type = "ovInteger", .key = true}, {.name = "NOME", .type = "ovString", .size = 40},
    {.name = "QTD", .type = "ovInteger"},             {.name = "PRECO", .type = "ovFloat"},
    {.name = "VALOR", .type = "ovBCD"},               {.name = "MOMENTO", .type = "ovDateTime"},
    {.name = "UNIDADE", .type = "ovString", .size = 6}, {.name = "GRANDE", .type = "ovLargeint"},
    {.name = "DIA", .type = "ovDate"},                {.name = "FLAG", .type = "ovSmallint"}};

std::string nome(int id) { return "Produto número " + std::to_string(id); }

// Inserts of the rows [first, first + count) as one batch text.
std::string batchText(int first, int count) {
  std::vector<std::string> lines;
  lines.reserve(count);
  const std::string un = test::b64("UN");
  for (int id = first; id < first + count; ++id)
    lines.push_back(test::insertLine({std::to_string(id), test::b64(nome(id)), std::to_string(id % 100), "12D5", "99D9",
                                      std::to_string(3913228800LL + id), un, std::to_string(9000000000LL + id),
                                      "3913228800", "1"}));
  return test::batchJson("BENCH10", kFields, lines);
}

std::string param(const std::string& name, const std::string& text, bool encoded = true) {
  return "{\"ObjectType\":\"toParam\", \"Direction\":\"odIN\", \"Encoded\":\"" + std::string(encoded ? "true" : "false") +
         "\", \"ValueType\":\"ovString\", \"" + name + "\":\"" + (encoded ? base64Encode(text) : text) + "\"}";
}

std::string commandBody(const std::string& boundary, const std::string& member, const std::string& text) {
  const std::string error =
      "{\"ObjectType\":\"toParam\", \"Direction\":\"odINOUT\", \"Encoded\":\"false\", \"ValueType\":\"ovBoolean\", "
      "\"Error\":false}";
  return test::multipartBody(boundary, {{"Pooler", param("Pooler", "TdtmSrvRDW.dbRDW")},
                                        {member, param(member, text)},
                                        {"Error", error}});
}

using namespace bench;

FB_MESSAGE(RowIn, ThrowStatusWrapper,
           (FB_INTEGER, id)(FB_VARCHAR(160), nome)(FB_INTEGER, qtd)(FB_DOUBLE, preco)(FB_DOUBLE, valor)(
               FB_TIMESTAMP, momento)(FB_VARCHAR(24), unidade)(FB_BIGINT, grande)(FB_DATE, dia)(FB_SMALLINT, flag));

// The same inserts over the Firebird API on a kept attachment.
class DirectClient {
 public:
  explicit DirectClient(const db::ConnectionSettings& s) {
    att_ = attachDirect(master_, st_, s);
    ITransaction* tra = att_->startTransaction(&st_, sizeof kTpb, kTpb);
    insert_ = att_->prepare(&st_, tra, 0,
                            "INSERT INTO BENCH10 (ID, NOME, QTD, PRECO, VALOR, MOMENTO, UNIDADE, GRANDE, DIA, FLAG) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            SQL_DIALECT_V6, IStatement::PREPARE_PREFETCH_METADATA);
    tra->commit(&st_);
  }
  ~DirectClient() {
    insert_->free(&st_);
    att_->detach(&st_);
    st_.dispose();
  }

  void insert(int first, int count) {
    IUtil* util = master_->getUtilInterface();
    RowIn in(&st_, master_);
    ITransaction* tra = nullptr;
    for (int i = 0; i < count; ++i) {
      if (!tra) tra = att_->startTransaction(&st_, sizeof kTpb, kTpb);
      const int id = first + i;
      in.clear();
      in->id = id;
      in->nome.set(nome(id).c_str());
      in->qtd = id % 100;
      in->preco = 12.5;
      in->valor = 99.9;
      in->momento.date.encode(util, 2024, 1, 1);
      in->momento.time.encode(util, 0, 0, 0, 0);
      in->unidade.set("UN");
      in->grande = 9000000000LL + id;
      in->dia.encode(util, 2024, 1, 1);
      in->flag = 1;
      insert_->execute(&st_, tra, in.getMetadata(), in.getData(), nullptr, nullptr);
      if ((i + 1) % 100 == 0) {
        tra->commit(&st_);
        tra = nullptr;
      }
    }
    if (tra) tra->commit(&st_);
  }

 private:
  IMaster* master_ = fb_get_master_interface();
  ThrowStatusWrapper st_{master_->getStatus()};
  IAttachment* att_ = nullptr;
  IStatement* insert_ = nullptr;
};

// Peak resident memory of a process, in MB.
double peakMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

// One batch of about 48 MB (4,000 rows with a 9,000-character text each, in Base64),
// sent as a client sends it (about 64 MB of Base64 in the request): the time it takes
// and the server's peak memory; then the same batch with its last line broken.
void largeBatch(const db::ConnectionSettings& settings, db::Connection& kept) {
  kept.execute("CREATE TABLE BIG (ID INTEGER NOT NULL PRIMARY KEY, TEXTO BLOB SUB_TYPE TEXT)");
  const std::vector<test::BatchFieldText> fields = {{.name = "ID", .type = "ovInteger", .key = true},
                                                    {.name = "TEXTO", .type = "ovMemo"}};
  std::vector<std::string> lines;
  const std::string text = test::b64(std::string(9000, 'a'));
  for (int id = 1; id <= 4000; ++id) lines.push_back(test::insertLine({std::to_string(id), text}));
  const std::string good = test::batchJson("BIG", fields, lines);
  std::string broken = good;
  broken.replace(broken.rfind("mmInsert"), 8, "mmRename");
  const int port = test::freePort();
  test::ServerProcess server("[SERVER]\r\nPorta=" + std::to_string(port) + "\r\nMaxBodyMB=128\r\n[DUNA1]\r\nDatabase=" +
                             settings.database + "\r\nUsuario=" + settings.userName + "\r\nSenha=" + settings.password +
                             "\r\n", port);
  server.start();
  const double before = peakMb(server.pid());
  auto send = [&](const std::string& batch) {
    const std::string body = commandBody("dwBench", "Massive", batch);
    const auto t0 = Clock::now();
    auto r = test::request(port, "POST", "/ApplyUpdates", {"Content-Type: multipart/form-data; boundary=dwBench"}, body, 600);
    std::printf("  %.1f MB request: status %d, %.2f s, reply %.1f MB, %s\n", body.size() / 1e6, r.status,
                std::chrono::duration<double>(Clock::now() - t0).count(), r.body.size() / 1e6,
                r.body.find("\"RESULT\":\"OK\"") != std::string::npos ? "OK" : "NOK");
  };
  std::printf("large batch of %.1f MB (4,000 rows):\n", good.size() / 1e6);
  send(good);
  send(broken);
  std::printf("  server peak memory: %.0f MB before, %.0f MB after; rows stored %lld\n", before, peakMb(server.pid()),
              (long long)kept.query("SELECT COUNT(*) FROM BIG").rows.at(0).at(0).asInt64());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double rowsPerSecond(F&& f) {
  const auto t0 = Clock::now();
  f();
  return kRows / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  return bench::runReporting([] {
    test::TestDatabase database(false);
    const db::ConnectionSettings settings = database.settings();
    db::Connection kept([&](db::ConnectionSettings& s) { s = settings; });
    kept.execute(kTable);
    test::ServerProcess server("[DUNA1]\r\nDatabase=" + settings.database + "\r\nUsuario=" + settings.userName +
                               "\r\nSenha=" + settings.password + "\r\n");
    server.start();
    DirectClient direct(settings);

    int next = 1;  // first ID of the next round's rows
    auto viaHttp = [&](const std::string& command, const std::string& member, const std::string& text) {
      const std::string body = commandBody("dwBench", member, text);
      return [&server, command, body] {
        auto r = test::request(server.port(), "POST", "/" + command,
                               {"Content-Type: multipart/form-data; boundary=dwBench"}, body, 300);
        if (r.status != 200 || r.body.find("\"RESULT\":\"OK\"") == std::string::npos)
          throw std::runtime_error(command + " failed: " + r.body.substr(0, 400));
      };
    };
    auto single = [&] {
      auto send = viaHttp("ApplyUpdates", "Massive", batchText(next, kRows));
      next += kRows;
      return rowsPerSecond(send);
    };
    auto list = [&] {
      std::vector<std::string> batches;
      for (int b = 0; b < kBatches; ++b) batches.push_back(batchText(next + b * (kRows / kBatches), kRows / kBatches));
      auto send = viaHttp("ApplyUpdates_MassiveCache", "MassiveCache", test::batchListJson(batches));
      next += kRows;
      return rowsPerSecond(send);
    };
    auto baseline = [&] {
      const int first = next;
      next += kRows;
      return rowsPerSecond([&] { direct.insert(first, kRows); });
    };
    auto inProcess = [&] {
      const std::string text = batchText(next, kRows);
      next += kRows;
      return rowsPerSecond([&] { pooler::applyChangeBatch(kept, text); });
    };

    single();  // warm-up: the server's first attachment and statements
    baseline();
    std::vector<double> d, s, l, p;
    for (int r = 0; r < kRounds; ++r) {
      d.push_back(baseline());
      s.push_back(single());
      l.push_back(list());
      p.push_back(inProcess());
    }
    const double dm = median(d), sm = median(s), lm = median(l), pm = median(p);
    std::printf("%d inserts of 10 columns per run, %d rounds (medians)\n", kRows, kRounds);
    std::printf("direct Firebird client, commit every 100, kept attachment: %.0f rows/s\n", dm);
    std::printf("HTTP ApplyUpdates, one batch of %d: %.0f rows/s, ratio %.3f (goal >= 0.7)\n", kRows, sm, sm / dm);
    std::printf("HTTP ApplyUpdates_MassiveCache, %d batches of %d: %.0f rows/s, ratio %.3f (goal >= 0.7)\n", kBatches,
                kRows / kBatches, lm, lm / dm);
    std::printf("in-process batch, no HTTP: %.0f rows/s, ratio %.3f\n", pm, pm / dm);
    const auto row = kept.query("SELECT COUNT(*), COUNT(DISTINCT ID) FROM BENCH10").rows.at(0);
    std::printf("rows stored: %lld, distinct %lld (expected %d)\n", (long long)row[0].asInt64(),
                (long long)row[1].asInt64(), next - 1);
    largeBatch(settings, kept);
  });
}
