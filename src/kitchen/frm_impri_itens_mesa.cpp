/*
 * Builds an order ticket from a database query, sends it to a print queue and keeps a PDF copy.
 * Preparing runs the query and lays out the page, which the form holds; printing pairs that page
 * with the printer selected in shared state. Sending then renders it as raster commands for a raw
 * queue or as PDF for the others. The PDF made on the way can be handed to the copy step, which
 * names the file after the captions and the layout time.
 */
#include "kitchen/frm_impri_itens_mesa.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <cups/cups.h>

#include "kitchen/escpos.h"

namespace duna::kitchen {

TFrmImpriItensMesa* FrmImpriItensMesa = nullptr;

// One selection for the whole process, created on first use; Print reads it at the moment it is
// called.
SelectedPrinter& RLPrinters() {
  static SelectedPrinter selection;
  return selection;
}

// A timed mutex, so a caller can give up waiting instead of hanging behind another ticket.
std::timed_mutex& printLock() {
  static std::timed_mutex m;
  return m;
}

namespace {

// This helper and the next two keep NULL apart from zero or empty text, so the layout can tell a
// missing value from a real one.
std::optional<qint64> optInt(const db::Value& v) {
  if (v.isNull()) return std::nullopt;
  return v.asInt64();
}
std::optional<double> optDouble(const db::Value& v) {
  if (v.isNull()) return std::nullopt;
  return v.asDouble();
}
std::optional<QString> optText(const db::Value& v) {
  if (v.isNull()) return std::nullopt;
  return QString::fromStdString(v.asString());
}

QString fileNamePart(QString caption) {
  caption.replace(QChar(' '), QChar('_'));
  return caption;
}

// Writes the whole file; the system's reason when that fails.
std::optional<std::string> writeFile(const std::string& path, const QByteArray& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::strerror(errno);
  qsizetype done = 0;
  // write may take only part of the data, so the loop goes on from where it stopped. An
  // interrupted call is repeated; any other failure removes the partial file.
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = n < 0 ? std::strerror(errno) : "nada foi gravado";
      ::close(fd);
      ::unlink(path.c_str());
      return why;
    }
    done += n;
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return std::strerror(errno);
  return std::nullopt;
}

}  // namespace

TFrmImpriItensMesa::TFrmImpriItensMesa(db::Connection& conn) : qryItens(conn, kQryItensSql), conn_(conn) {}

void TFrmImpriItensMesa::RLReport1BeforePrint(bool& /*PrintIt*/) {
  // The connection stays open between tickets; the lease that hands it to the ticket
  // has already replaced an attachment that the server dropped meanwhile.
  qryItens.close();
  qryItens.open();
}

// Clears the old page and error first, so a failure cannot leave an earlier ticket to be printed.
// Any exception becomes false plus a text in layoutError_. A query without rows is no failure: the
// page is laid out without an item.
bool TFrmImpriItensMesa::Prepare() {
  page_.reset();
  layoutError_.clear();
  try {
    TicketContent content;
    content.layoutTime = QDateTime::currentDateTime();
    content.codMesa = lblCodMesa.Caption;
    content.sequencia = lblSequencia.Caption;
    bool printIt = true;
    RLReport1BeforePrint(printIt);
    if (!qryItens.rows().empty()) {
      const auto& r = qryItens.result();
      const db::Row& row = r.rows.front();
      auto col = [&](const char* name) -> const db::Value& {
        // Stands in for a column the result lacks, which then reads as NULL; static, because the
        // lambda returns a reference to it.
        static const db::Value null;
        const int i = r.columnIndex(name);
        return i < 0 ? null : row[static_cast<size_t>(i)];
      };
      TicketItem item;
      item.codProd = optInt(col("COD_PROD"));
      item.nomeProd = optText(col("NOMEPROD"));
      item.quantidade = optDouble(col("QUANTIDADE"));
      item.obs = QString::fromStdString(col("OBS").asString());
      content.item = std::move(item);
    }
    page_ = layoutTicket(std::move(content));
    return true;
  } catch (const std::exception& e) {
    layoutError_ = e.what();
  } catch (...) {
    layoutError_ = "falha desconhecida";
  }
  return false;
}

// Lays the page out only when none is held, so a repeated call reuses the same page until Prepare
// runs again. An empty result means the layout failed; a missing printer selection throws instead.
std::optional<TicketDocument> TFrmImpriItensMesa::Print() {
  if (!page_ && !Prepare()) return std::nullopt;
  const SelectedPrinter& sel = RLPrinters();
  if (!sel.selected) throw PrintError("Nenhuma impressora selecionada");
  return TicketDocument{sel.printer, (lblCodMesa.Caption + QChar(' ') + lblSequencia.Caption).toStdString(), *page_};
}

std::string mediaOption(double heightMm) {
  char num[32];
  // to_chars ignores the locale, so the decimal mark stays a point: 120.5 gives
  // "Custom.75x120.50mm".
  const auto r = std::to_chars(num, num + sizeof num, heightMm, std::chars_format::fixed, 2);
  return "Custom.75x" + std::string(num, r.ptr) + "mm";
}

int sendTicket(CupsScheduler& cups, const TicketDocument& doc, QByteArray* pdf) {
  // A raw queue does not print the PDF, so it is rendered here only if the caller wants one and
  // has none yet. For other queues it is always made afresh, since it is what gets sent.
  if (pdf && (!doc.printer.raw || pdf->isEmpty())) *pdf = renderPdf(doc.page);
  if (doc.printer.raw) {
    const QByteArray bytes = escPosTicket(renderRaster(doc.page));
    return cups.submit(doc.printer.name, std::string_view(bytes.constData(), size_t(bytes.size())), CUPS_FORMAT_RAW,
                       doc.title, {});
  }
  // Rendered locally only when the caller passed no buffer, which avoids rendering the page twice.
  const QByteArray own = pdf ? QByteArray() : renderPdf(doc.page);
  const QByteArray& bytes = pdf ? *pdf : own;
  return cups.submit(doc.printer.name, std::string_view(bytes.constData(), size_t(bytes.size())), CUPS_FORMAT_PDF,
                     doc.title, {{"media", mediaOption(doc.page.heightMm())}});
}

// Returns the path written, or an empty string when copies are turned off or the write failed. A
// failure is only logged, so it does not stop the caller. Captions "Mesa 12" and "3" at
// 19:30:15.042 give "Mesa_12_3_193015-042.pdf" in a folder for that day.
std::string keepCopy(const TicketCopies& copies, const TicketPage& page, const QByteArray& pdf) {
  if (copies.folder.empty()) return {};
  const QDateTime& t = page.content.layoutTime;
  const std::filesystem::path dir =
      std::filesystem::path(copies.folder) / t.toString(QStringLiteral("yyyy-MM-dd")).toStdString();
  const std::string name = (fileNamePart(page.content.codMesa) + QChar('_') + fileNamePart(page.content.sequencia) +
                            QChar('_') + t.toString(QStringLiteral("HHmmss-zzz")) + QStringLiteral(".pdf"))
                               .toStdString();
  const std::string path = (dir / name).string();
  std::error_code ec;
  // The error_code form reports a failure instead of throwing, and a folder that already exists is
  // not an error.
  std::filesystem::create_directories(dir, ec);
  std::optional<std::string> why;
  if (ec)
    why = ec.message();
  else
    why = writeFile(path, pdf);
  if (!why) return path;
  if (copies.log) copies.log("Não foi possível gravar a cópia do ticket em " + path + ": " + *why);
  return {};
}

}  // namespace duna::kitchen
