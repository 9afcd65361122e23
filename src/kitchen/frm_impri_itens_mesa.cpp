#include "kitchen/frm_impri_itens_mesa.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <QStandardPaths>
#include <cstdio>
#include <filesystem>

#include "kitchen/escpos.h"

namespace duna::kitchen {

TFrmImpriItensMesa* FrmImpriItensMesa = nullptr;

SelectedPrinter& RLPrinters() {
  static SelectedPrinter selection;
  return selection;
}

std::mutex& printLock() {
  static std::mutex m;
  return m;
}

namespace {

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

// A file in the temporary folder that goes with the object.
class TempFile {
 public:
  explicit TempFile(const QByteArray& bytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "duna-ticket-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw PrintError("Não foi possível criar o arquivo temporário do ticket");
    path_ = pattern;
    qsizetype done = 0;
    while (done < bytes.size()) {
      const auto n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
      if (n <= 0) {
        ::close(fd);
        throw PrintError("Não foi possível gravar o arquivo temporário do ticket");
      }
      done += n;
    }
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

QString fileNamePart(QString caption) {
  caption.replace(QChar(' '), QChar('_'));
  return caption;
}

std::string keepCopy(const TicketCopies& copies, const TicketPage& page, const QByteArray& pdf) {
  if (copies.folder.empty()) return {};
  const QDateTime& t = page.content.layoutTime;
  const QString dir = QDir(QString::fromStdString(copies.folder)).filePath(t.toString(QStringLiteral("yyyy-MM-dd")));
  const QString name = fileNamePart(page.content.codMesa) + QChar('_') + fileNamePart(page.content.sequencia) +
                       QChar('_') + t.toString(QStringLiteral("HHmmss-zzz")) + QStringLiteral(".pdf");
  QFile f(QDir(dir).filePath(name));
  errno = 0;
  if (!QDir().mkpath(dir)) {
    // The folder's own reason: QFile's would be "Unknown error".
    if (copies.log)
      copies.log("Não foi possível criar a pasta das cópias " + dir.toStdString() + ": " +
                 std::strerror(errno ? errno : EACCES));
    return {};
  }
  if (!f.open(QIODevice::WriteOnly) || f.write(pdf) != pdf.size()) {
    if (copies.log)
      copies.log("Não foi possível gravar a cópia do ticket em " + f.fileName().toStdString() + ": " +
                 f.errorString().toStdString());
    return {};
  }
  return f.fileName().toStdString();
}

}  // namespace

TFrmImpriItensMesa::TFrmImpriItensMesa(db::Connection& conn) : qryItens(conn, kQryItensSql), conn_(conn) {}

void TFrmImpriItensMesa::RLReport1BeforePrint(bool& /*PrintIt*/) {
  // The connection stays open between tickets; the lease that hands it to the ticket
  // has already replaced an attachment that the server dropped meanwhile.
  qryItens.close();
  qryItens.open();
}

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

std::optional<int> TFrmImpriItensMesa::Print(const TicketCopies& copies) {
  if (!page_ && !Prepare()) return std::nullopt;
  const SelectedPrinter& sel = RLPrinters();
  if (!sel.selected) throw PrintError("Nenhuma impressora selecionada");
  const std::string title = (lblCodMesa.Caption + QChar(' ') + lblSequencia.Caption).toStdString();
  QByteArray pdf;
  if (!sel.printer.raw || !copies.folder.empty()) pdf = renderPdf(*page_);
  int job = 0;
  if (sel.printer.raw) {
    TempFile file(escPosTicket(renderRaster(*page_)));
    job = submitFile(sel.printer.name, file.path(), title, {{"raw", "true"}});
  } else {
    char media[64];
    std::snprintf(media, sizeof media, "Custom.75x%.2fmm", page_->heightMm());
    TempFile file(pdf);
    job = submitFile(sel.printer.name, file.path(), title, {{"media", media}, {"document-format", "application/pdf"}});
  }
  copyPath_ = keepCopy(copies, *page_, pdf);
  return job;
}

}  // namespace duna::kitchen
