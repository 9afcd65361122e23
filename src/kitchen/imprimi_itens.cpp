#include "kitchen/imprimi_itens.h"

#include <QString>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/app_paths.h"
#include "base/error_log.h"
#include "base/metrics.h"
#include "kitchen/cups_printers.h"
#include "kitchen/frm_impri_itens_mesa.h"
#include "base/base64.h"

namespace duna::kitchen {

namespace {

std::string zeroPad(int64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", v < 0 ? digits + 1 : digits, static_cast<long long>(v));
  return buf;
}

// Every character of code 32 or less goes from both ends.
bool blankName(std::string_view s) {
  for (unsigned char c : s)
    if (c > 32) return false;
  return true;
}

class ItemFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One selected item on its way: what phase one decided, what the job did.
struct ItemWork {
  int32_t seq = 0;
  std::optional<std::string> failure;
  bool mark = false;            // mark as printed (before reporting any failure)
  std::optional<FollowedJob> job;
  std::string copy;  // the ticket's kept copy, which goes when its job fails
};

// The first listed printer whose upper-cased name equals the upper-cased name
// (untrimmed, Unicode case rules).
std::optional<Printer> findPrinter(const std::string& name) {
  const QString wanted = QString::fromStdString(name).toUpper();
  for (auto& p : listPrinters())
    if (QString::fromStdString(p.name).toUpper() == wanted) return p;
  return std::nullopt;
}

}  // namespace

PrintSettings readPrintSettings(const IniFile& ini) {
  PrintSettings s;
  s.esperaSeconds = std::max(0, ini.readInteger("IMPRESSAO", "Espera", 5));
  s.pastaCopias = ini.readString("IMPRESSAO", "PastaCopias", "");
  // A relative folder lies beside the executable, like the error log.
  if (!s.pastaCopias.empty() && std::filesystem::path(s.pastaCopias).is_relative())
    s.pastaCopias = (executableDir() / s.pastaCopias).string();
  return s;
}

std::string missingPrinterMessage(int32_t codPrd, int32_t codGrp) {
  return "Impressora não selecionada no cadastro de grupo\r\nProduto/Grupo: \"" + zeroPad(codPrd, 5) + "/" +
         zeroPad(codGrp, 3) + "\"";
}

std::string printerNotFoundMessage(std::string_view printer, int32_t codPrd, int32_t codGrp) {
  return "A impressora:\"" + std::string(printer) + "\" não existe no windows" + "\r\n" + "Produto/Grupo: \"" +
         zeroPad(codPrd, 5) + "/" + zeroPad(codGrp, 3) + "\"";
}

std::string ImprimiItens(int32_t codMesa, const PrintContext& ctx) {
  std::string result;
  if (codMesa <= 0) return result;

  db::Query selecao(ctx.conn);
  db::Query marca(ctx.conn);
  selecao.setSql(kSelecaoItensSql);
  selecao.setParam("COD_MESA", codMesa);
  selecao.open();
  const auto& cols = selecao.result();
  const int cSeq = cols.columnIndex("SEQ_ITEM"), cPrd = cols.columnIndex("CODPRD"),
            cImp = cols.columnIndex("IMPRESSORA"), cGrp = cols.columnIndex("CODGRP");

  // First every item is checked and sent; then the jobs are followed together; then,
  // in the selection's order, items are marked and failures reported.
  std::vector<ItemWork> work;
  work.reserve(selecao.rows().size());
  const TicketCopies copies{ctx.settings.pastaCopias,
                            [&ctx](std::string_view m) { ctx.log(falha(kOperation, m)); }};
  for (const db::Row& row : selecao.rows()) {
    ItemWork& w = work.emplace_back();
    try {
      w.seq = row[size_t(cSeq)].asInt32();
      const std::string impressora = row[size_t(cImp)].asString();
      const int32_t codPrd = row[size_t(cPrd)].asInt32();
      const int32_t codGrp = row[size_t(cGrp)].asInt32();
      if (blankName(impressora)) {
        w.mark = true;
        throw ItemFailure(missingPrinterMessage(codPrd, codGrp));
      }
      const auto printer = findPrinter(impressora);
      if (!printer) {
        w.mark = true;
        throw ItemFailure(printerNotFoundMessage(impressora, codPrd, codGrp));
      }
      std::lock_guard lock(printLock());
      RLPrinters() = {*printer, true};
      auto conn = ctx.ticketConnection();
      TFrmImpriItensMesa ticket(*conn);
      FrmImpriItensMesa = &ticket;
      struct Clear {
        ~Clear() { FrmImpriItensMesa = nullptr; }
      } clear;
      ticket.lblCodMesa.Caption = QStringLiteral("MESA ") + QString::fromStdString(zeroPad(codMesa, 2));
      ticket.lblSequencia.Caption = QStringLiteral("SEQUENCIA ") + QString::fromStdString(zeroPad(w.seq, 2));
      ticket.qryItens.close();
      ticket.qryItens.setParam("CODMESA", codMesa);
      ticket.qryItens.setParam("SEQ_ITEM", w.seq);
      ticket.RLReport1.ShowProgress = false;
      ticket.RLReport1.PrintDialog = false;
      if (!ticket.Prepare()) {
        // Nothing is printed and the item counts as handled; the log says why.
        ctx.log(falha(kOperation, "O ticket " + ticket.lblCodMesa.Caption.toStdString() + " " +
                                      ticket.lblSequencia.Caption.toStdString() +
                                      " não pôde ser montado e não foi impresso:\r\n" + ticket.layoutError()));
        w.mark = true;
        continue;
      }
      const auto job = ticket.Print(copies);
      w.copy = ticket.copyPath();
      if (job)
        w.job = FollowedJob{printer->name, *job,
                            std::chrono::steady_clock::now() + std::chrono::seconds(ctx.settings.esperaSeconds), {}};
      w.mark = true;
    } catch (const std::exception& e) {
      w.failure = e.what();
    }
  }

  std::vector<FollowedJob*> jobs;
  for (auto& w : work)
    if (w.job) jobs.push_back(&*w.job);
  followJobs(jobs);

  for (auto& w : work) {
    try {
      if (w.job && w.job->failure) {
        w.mark = false;  // the job came to nothing: the item stays pending
        w.failure = w.job->failure;
        if (!w.copy.empty()) {
          std::error_code ec;
          std::filesystem::remove(w.copy, ec);
        }
      }
      if (w.mark) {
        marca.setSql(kMarcaImpressoSql);
        marca.setParam("COD_MESA", codMesa);
        marca.setParam("SEQ_ITEM", w.seq);
        marca.execute();
        if (!w.failure) ctx.conn.commitIfOpen();
      }
      if (w.failure) throw ItemFailure(*w.failure);
      if (w.job) Metrics::instance().ticketsPrinted.add();
    } catch (const std::exception& e) {
      Metrics::instance().ticketsFailed.add();
      const std::string text = falha(kOperation, e.what());
      result = base64Encode(text);
      ctx.log(text);
      ctx.balloon(kBalloonTitle, text, kBalloonTimeoutMs);
    }
  }
  return result;
}

}  // namespace duna::kitchen
