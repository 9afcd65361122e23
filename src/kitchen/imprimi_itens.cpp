#include "kitchen/imprimi_itens.h"

#include <QString>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "base/activity.h"
#include "base/app_paths.h"
#include "base/metrics.h"
#include "base/error_log.h"
#include "kitchen/cups_printers.h"
#include "kitchen/frm_impri_itens_mesa.h"
#include "base/base64.h"

namespace duna::kitchen {

namespace {

// What a thermal printer said, for the manager's page and the printer status gauge.
void notePrinterStatus(const std::string& printer, const StatusReply& reply) {
  using S = Activity::PrinterState;
  S state = S::Ok;
  std::string words = "pronta";
  if (!reply.status) {
    state = S::Silent;
    words = reply.failure;
  } else if (const std::string problem = reply.status->problem(); !problem.empty()) {
    words = problem;
    state = reply.status->coverOpen() ? S::CoverOpen : reply.status->paperEnd() ? S::PaperOut : S::Error;
  } else if (reply.status->paperNearEnd()) {
    state = S::NearEnd;
    words = "pronta, com pouco papel";
  }
  Activity::instance().printerStatus(printer, state, words);
}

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

// A ticket that came out, but on the backup printer: reported like a failure so the
// printer gets mended, yet counted as printed.
class BackupNotice : public ItemFailure {
 public:
  using ItemFailure::ItemFailure;
};

using Clock = std::chrono::steady_clock;

constexpr auto kMargin = kPrintMargin;
// What a call to the print system still gets once the request's time is spent: the
// work that does not wait (submitting to a working scheduler) still gets done.
constexpr auto kCallFloor = std::chrono::duration_cast<std::chrono::milliseconds>(kPrintMargin);

// One row of the selection.
struct SelectedItem {
  int32_t seq = 0;
  int32_t codPrd = 0;
  int32_t codGrp = 0;
  std::string impressora;  // untrimmed, as read
};

// The items of one request, each printed, marked and committed before the next one.
//
// An item is claimed (ItemClaim) before its ticket is laid out, its mark committed once
// the ticket came out and rolled back when it did not; an item another request has is
// skipped without a word.
//
// Time: the request has Espera to follow its jobs and Espera plus a margin for all its
// waits (status queries, following, backups, calls to the print system), counted from
// its start: a slow or silent printer costs the request that once, not once per item.
class TablePrinter {
 public:
  TablePrinter(int32_t codMesa, const PrintContext& ctx)
      : codMesa_(codMesa),
        ctx_(ctx),
        espera_(std::chrono::seconds(ctx.settings.esperaSeconds)),
        followEnd_(Clock::now() + espera_),
        deadline_(followEnd_ + kMargin),
        cups_(std::chrono::duration_cast<std::chrono::milliseconds>(espera_ + kMargin)),
        status_(ctx.settings.status, deadline_),
        copies_{ctx.settings.pastaCopias, [this](std::string_view m) { ctx_.log(falha(kOperation, m)); }},
        claim_(ctx.conn) {
    cups_.setBudget(deadline_, kCallFloor);
    if (ctx.screens) ticketClaim_.emplace(ctx.conn, ctx.screens->ticketClaimSql);
  }

  // Claim, lay out, send, follow the job, then commit or roll back. Throws the
  // failure to report; an item another request has is skipped.
  void printItem(const SelectedItem& item) {
    if (blankName(item.impressora)) {
      markHandled(item.seq);
      throw ItemFailure(missingPrinterMessage(item.codPrd, item.codGrp));
    }
    if (ctx_.screens)
      if (auto screen = ctx_.screens->find(ctx_.conn, item.impressora)) return showItem(item, *screen);
    const auto printer = findPrinter(item.impressora);
    if (!printer) {
      markHandled(item.seq);
      throw ItemFailure(printerNotFoundMessage(item.impressora, item.codPrd, item.codGrp));
    }
    if (!claim_.claim(codMesa_, item.seq)) return;
    handOut(item.seq, *printer, claim_);
  }

  // The items for screens, put on their screens in one transaction: each claimed inside
  // it (one that another request has is skipped), all committed at once, so marks and
  // entries are durable together and one commit serves them all; the tickets of the
  // screens with a queue are added to `tickets`, to print afterwards. False when
  // something failed: all of it is rolled back, and the caller takes the items one by
  // one, which reports each.
  bool showTogether(const std::vector<std::pair<const SelectedItem*, ScreenTarget>>& items,
                    std::vector<PendingScreenTicket>& tickets) {
    if (items.empty()) return true;
    std::vector<const ScreenTarget*> shown;
    std::vector<PendingScreenTicket> toPrint;
    try {
      claim_.begin();
      for (const auto& [item, screen] : items) {
        if (!claim_.claimWithin(codMesa_, item->seq)) continue;
        int64_t& card = cards_[screen.name];
        if (!ctx_.screens->put(ctx_.conn, screen, codMesa_, item->seq, card, pedido_)) continue;
        shown.push_back(&screen);
        if (!screen.queue.empty()) toPrint.push_back({card, item->seq, screen, item->codPrd, item->codGrp});
      }
      claim_.commit();
    } catch (const std::exception&) {
      claim_.release();
      return false;
    }
    for (const ScreenTarget* screen : shown) ctx_.screens->shown(*screen);
    tickets.insert(tickets.end(), toPrint.begin(), toPrint.end());
    return true;
  }

  // A screen's ticket that did not come out before (or is the item's own, just put on
  // the screen): taken through its own claim, printed, marked once it came out. A queue
  // CUPS does not list is reported as a printer it does not list; the ticket stays to print.
  void printTicket(const PendingScreenTicket& t) {
    const auto printer = findPrinter(t.screen.queue);
    if (!printer) throw ItemFailure(printerNotFoundMessage(t.screen.queue, t.codPrd, t.codGrp));
    if (!ticketClaim_->claim({{"CARTAO", t.card}, {"SEQ_ITEM", t.seq}})) return;  // another request has it
    handOut(t.seq, *printer, *ticketClaim_, [&] {
      if (ctx_.screens->ticketed) ctx_.screens->ticketed(ctx_.conn, t.screen);
    });
  }

 private:
  // An item for a kitchen screen: claimed like a ticket and put on the screen inside the
  // claim, committed at once, so a printer that fails never keeps it off the screen; a
  // screen with a queue then gets its ticket (printTicket).
  void showItem(const SelectedItem& item, const ScreenTarget& screen) {
    if (!claim_.claim(codMesa_, item.seq)) return;
    int64_t& card = cards_[screen.name];
    bool put = false;
    try {
      put = ctx_.screens->put(ctx_.conn, screen, codMesa_, item.seq, card, pedido_);
      claim_.commit();
    } catch (...) {
      claim_.release();
      throw;
    }
    if (!put) return;  // the item is gone: handled
    ctx_.screens->shown(screen);
    if (!screen.queue.empty()) printTicket({card, item.seq, screen, item.codPrd, item.codGrp});
  }

  // The claimed item's ticket: laid out, sent, followed, then the claim committed or
  // rolled back. `beforeCommit` runs inside the claim just before it commits.
  void handOut(int32_t seq, const Printer& printer, ItemClaim& claim, const std::function<void()>& beforeCommit = {}) {
    std::optional<std::string> notice;
    const auto commit = [&] {
      if (beforeCommit) beforeCommit();
      claim.commit();
    };
    try {
      auto doc = layOut(seq, printer);
      if (!doc) {
        commit();  // the ticket cannot be made of this item: it counts as handled
        return;
      }
      QByteArray pdf;
      QByteArray* keep = ctx_.settings.pastaCopias.empty() ? nullptr : &pdf;
      const std::string failure = deliver(*doc, keep);
      if (!failure.empty()) {
        // The ticket did not come out: once to the backup of the group's printer, never
        // to the backup's own backup.
        const std::string groupPrinter = doc->printer.name;
        const auto backupName = ctx_.settings.status.backupOf(doc->printer.name);
        if (!backupName) throw ItemFailure(failure);
        const auto backup = findPrinter(*backupName);
        if (!backup) throw ItemFailure(failure + "\r\n" + backupMissingMessage(*backupName));
        doc->printer = *backup;
        const std::string again = deliver(*doc, keep);
        if (!again.empty()) throw ItemFailure(failure + "\r\n" + backupFailedMessage(backup->name, again));
        notice = failure + "\r\n" + backupPrintedMessage(backup->name);
        Activity::instance().ticketToBackup(groupPrinter);
      }
      commit();  // printed: the mark stays
      Metrics::instance().ticketsPrinted.add();
      keepCopy(copies_, doc->page, pdf);
    } catch (...) {
      claim.release();
      throw;
    }
    // Printed by the backup: marked, and reported all the same so the printer is mended.
    if (notice) throw BackupNotice(*notice);
  }

  // An item that will never print (no printer): marked, unless another request was first.
  void markHandled(int32_t seq) {
    if (claim_.claim(codMesa_, seq)) claim_.commit();
  }

  // The ticket of the item, laid out under the print lock; nullopt when the layout
  // failed on the item's own data (logged). Throws when it failed because the database
  // could not be read: the item stays pending.
  std::optional<TicketDocument> layOut(int32_t seq, const Printer& printer) {
    std::unique_lock lock(printLock(), std::defer_lock);
    if (!lock.try_lock_for(espera_ + kMargin))
      throw ItemFailure("O ticket não pôde ser montado: outro ticket ocupa a impressão há mais de " +
                        std::to_string(ctx_.settings.esperaSeconds + kMargin.count()) + " s");
    RLPrinters() = {printer, true};
    auto conn = ctx_.ticketConnection();
    TFrmImpriItensMesa ticket(*conn);
    FrmImpriItensMesa = &ticket;
    struct Clear {
      ~Clear() { FrmImpriItensMesa = nullptr; }
    } clear;
    ticket.lblCodMesa.Caption = QStringLiteral("MESA ") + QString::fromStdString(zeroPad(codMesa_, 2));
    ticket.lblSequencia.Caption = QStringLiteral("SEQUENCIA ") + QString::fromStdString(zeroPad(seq, 2));
    ticket.qryItens.close();
    ticket.qryItens.setParam("CODMESA", codMesa_);
    ticket.qryItens.setParam("SEQ_ITEM", seq);
    ticket.RLReport1.ShowProgress = false;
    ticket.RLReport1.PrintDialog = false;
    if (ticket.Prepare()) return ticket.Print();
    // Whether the database answers decides whose fault it was.
    try {
      conn->query("SELECT 1 FROM RDB$DATABASE");
    } catch (const std::exception&) {
      throw ItemFailure(ticket.layoutError());
    }
    ctx_.log(falha(kOperation, "O ticket " + ticket.lblCodMesa.Caption.toStdString() + " " +
                                   ticket.lblSequencia.Caption.toStdString() +
                                   " não pôde ser montado e não foi impresso:\r\n" + ticket.layoutError()));
    return std::nullopt;
  }

  // Sends the ticket to `doc.printer` and follows its job. Empty when the ticket came
  // out (CUPS finished sending it, or still delivers it on a working queue), else why
  // it did not. A thermal printer (raw queue at socket://host:port) is asked before:
  // one that cannot print does not get the ticket. Once CUPS has finished sending the
  // ticket it is asked again, for the next ticket: a problem then (paper end, no
  // answer) is a warning, since the ticket is out; a printer still being sent its
  // ticket is busy, and is not asked.
  std::string deliver(const TicketDocument& doc, QByteArray* pdf) {
    std::string failure = deliverOnce(doc, pdf);
    if (failure.empty())
      Activity::instance().ticketPrinted(doc.printer.name);
    else
      Activity::instance().ticketFailed(doc.printer.name, failure);
    return failure;
  }

  std::string deliverOnce(const TicketDocument& doc, QByteArray* pdf) {
    const std::string& name = doc.printer.name;
    const auto before = status_.ask(doc.printer);
    if (before) notePrinterStatus(name, *before);
    if (before) {
      if (const std::string problem = before->problem(); !problem.empty()) return notReadyMessage(name, problem);
      warnIfNearEnd(name, *before->status);
    }
    JobOutcome outcome;
    try {
      const int job = sendTicket(cups_, doc, pdf);
      outcome = cups_.followJob(name, job, followUntil(doc.printer));
    } catch (const PrintError& e) {
      return e.what();
    }
    if (!outcome.printed) return outcome.failure;
    delivering_.insert(name);
    if (!outcome.sent) {
      status_.printing(doc.printer);
      return {};
    }
    status_.idle(doc.printer);
    if (const auto after = status_.ask(doc.printer)) {
      notePrinterStatus(name, *after);
      if (const std::string problem = after->problem(); !problem.empty())
        warn(kAfterTicketTitle, afterTicketMessage(name, problem));
      else
        warnIfNearEnd(name, *after->status);
    }
    return {};
  }

  void warn(std::string_view title, const std::string& message) {
    const std::string text = aviso(kOperation, message);
    ctx_.log(text);
    if (ctx_.warning) ctx_.warning(title, text, kBalloonTimeoutMs);
  }

  // A roll near its end still prints; the log and a balloon say so once an hour.
  void warnIfNearEnd(const std::string& printer, const EscPosStatus& status) {
    if (status.paperNearEnd() && nearEndWarningDue(printer)) warn(kNearEndTitle, nearEndMessage(printer));
  }

  // How long a job is followed: until Espera after the request's start, so that a
  // request waits Espera in all, not Espera per item. A thermal printer that is asked
  // after its ticket is followed until CUPS has finished sending the ticket (within
  // that time); on another queue that has delivered a job of this request, a later one
  // is looked at once: failed, stopped or still queued on a working queue (printed).
  Clock::time_point followUntil(const Printer& printer) {
    if (statusAddress(printer, ctx_.settings.status) || !delivering_.count(printer.name)) return followEnd_;
    return Clock::now();
  }

  // The first listed printer whose upper-cased name equals the upper-cased name
  // (untrimmed, Unicode case rules).
  std::optional<Printer> findPrinter(const std::string& name) {
    const QString wanted = QString::fromStdString(name).toUpper();
    for (auto& p : cups_.listPrinters())
      if (QString::fromStdString(p.name).toUpper() == wanted) return p;
    return std::nullopt;
  }

  const int32_t codMesa_;
  const PrintContext& ctx_;
  const std::chrono::seconds espera_;
  const Clock::time_point followEnd_;  // jobs are followed until then
  const Clock::time_point deadline_;   // every wait of the request ends by then
  CupsScheduler cups_;
  RequestPrinterStatus status_;
  const TicketCopies copies_;
  ItemClaim claim_;
  std::optional<ItemClaim> ticketClaim_;  // a screen's ticket still to print
  std::set<std::string> delivering_;      // queues that took a job of this request
  std::map<std::string, int64_t> cards_;  // this request's card on each screen
  int64_t pedido_ = 0;                    // the request's number on the screens (the expo's card)
};

}  // namespace

PrintSettings readPrintSettings(const IniFile& ini) {
  PrintSettings s;
  s.esperaSeconds = std::max(0, ini.readInteger("IMPRESSAO", "Espera", 5));
  s.pastaCopias = ini.readString("IMPRESSAO", "PastaCopias", "");
  // A relative folder lies beside the executable, like the error log.
  if (!s.pastaCopias.empty() && std::filesystem::path(s.pastaCopias).is_relative())
    s.pastaCopias = (executableDir() / s.pastaCopias).string();
  s.status = readStatusSettings(ini);
  return s;
}

std::string missingPrinterMessage(int32_t codPrd, int32_t codGrp) {
  return "Impressora não selecionada no cadastro de grupo\r\nProduto/Grupo: \"" + zeroPad(codPrd, 5) + "/" +
         zeroPad(codGrp, 3) + "\"";
}

std::string printerNotFoundMessage(std::string_view printer, int32_t codPrd, int32_t codGrp) {
  // The name as the database holds it, on one line.
  return "A impressora:\"" + escapeControls(printer) + "\" não existe no windows" + "\r\n" + "Produto/Grupo: \"" +
         zeroPad(codPrd, 5) + "/" + zeroPad(codGrp, 3) + "\"";
}

std::string stoppingMessage(size_t pending) {
  return "O servidor está parando: " + std::to_string(pending) +
         (pending == 1 ? " item não foi impresso e fica pendente" : " itens não foram impressos e ficam pendentes") +
         " para o próximo pedido da mesa";
}

std::string ImprimiItens(int32_t codMesa, const PrintContext& ctx) {
  std::string result;
  if (codMesa <= 0) return result;

  std::vector<SelectedItem> items;
  {
    db::Query selecao(ctx.conn);
    selecao.setSql(kSelecaoItensSql);
    selecao.setParam("COD_MESA", codMesa);
    selecao.open();
    const auto& cols = selecao.result();
    const int cSeq = cols.columnIndex("SEQ_ITEM"), cPrd = cols.columnIndex("CODPRD"),
              cImp = cols.columnIndex("IMPRESSORA"), cGrp = cols.columnIndex("CODGRP");
    for (const db::Row& row : selecao.rows())
      items.push_back({row[size_t(cSeq)].asInt32(), row[size_t(cPrd)].asInt32(), row[size_t(cGrp)].asInt32(),
                       row[size_t(cImp)].asString()});
  }

  auto report = [&](const std::string& message) {
    const std::string text = falha(kOperation, message);
    result = base64Encode(text);
    ctx.log(text);
    ctx.balloon(kBalloonTitle, text, kBalloonTimeoutMs);
  };
  TablePrinter printer(codMesa, ctx);
  // Items for a screen without a queue go first, together; the rest one by one.
  std::vector<bool> done(items.size(), false);
  const auto ending = [&] { return ctx.stopping && ctx.stopping(); };
  // The items for screens first, together, on their screens at once; then the tickets:
  // those of the table that did not come out before (oldest first), and the new ones.
  if (ctx.screens && !ending()) {
    std::vector<PendingScreenTicket> tickets;
    try {
      if (ctx.screens->pending) tickets = ctx.screens->pending(ctx.conn, codMesa);
    } catch (const std::exception& e) {
      report(e.what());
    }
    std::vector<std::pair<const SelectedItem*, ScreenTarget>> together;
    std::vector<size_t> which;
    for (size_t i = 0; i < items.size(); ++i) {
      if (blankName(items[i].impressora)) continue;
      std::optional<ScreenTarget> screen;
      try {
        screen = ctx.screens->find(ctx.conn, items[i].impressora);
      } catch (const std::exception&) {  // one by one, where the failure is reported
      }
      if (!screen) continue;
      together.emplace_back(&items[i], *screen);
      which.push_back(i);
    }
    if (printer.showTogether(together, tickets))
      for (size_t i : which) done[i] = true;
    for (const auto& t : tickets) {
      if (ending()) break;
      try {
        printer.printTicket(t);
      } catch (const std::exception& e) {
        if (!dynamic_cast<const BackupNotice*>(&e)) Metrics::instance().ticketsFailed.add();
        report(e.what());
      }
    }
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (done[i]) continue;
    if (ending()) {
      const auto left = std::count(done.begin() + static_cast<std::ptrdiff_t>(i), done.end(), false);
      report(stoppingMessage(static_cast<size_t>(left)));
      break;
    }
    try {
      printer.printItem(items[i]);
    } catch (const std::exception& e) {
      if (!dynamic_cast<const BackupNotice*>(&e)) Metrics::instance().ticketsFailed.add();
      report(e.what());
    }
  }
  return result;
}

}  // namespace duna::kitchen
