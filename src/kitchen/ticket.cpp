/*
 * Lays a kitchen ticket out once and draws it either as a PDF or as a black-and-white dot image.
 * The layout step fixes the texts, the note's font size and line breaks, and the height of the
 * detail band; painting then places those results without deciding them again. Both renderers call
 * the same painting routine and differ in the device and scale they give it. Measuring and drawing
 * share one unit, a pixel at 96 dpi, so a change to fonts or line spacing has to reach both sides.
 */
#include "kitchen/ticket.h"

#include <QBuffer>
#include <QFont>
#include <QFontMetricsF>
#include <QLocale>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTextLayout>
#include <cmath>
#include <stdexcept>

namespace duna::kitchen {

using namespace units;

namespace {

constexpr double kDefaultPt = 10;
constexpr double kSmallestObsPt = 6;
// 96 / 0.0254 is 3779.5; QImage takes whole dots per metre, hence 3780.
constexpr int k96DpiDotsPerMeter = 3780;  // the layout units' resolution

// Text is measured on a 96-dpi device so that one pixel is one layout unit.
const QImage& referenceDevice() {
  // One pixel is enough, since only the resolution matters for measuring. Each thread has its own
  // image, so layouts running at the same time share no paint device.
  thread_local QImage ref = [] {
    QImage img(1, 1, QImage::Format_RGB32);
    img.setDotsPerMeterX(k96DpiDotsPerMeter);
    img.setDotsPerMeterY(k96DpiDotsPerMeter);
    return img;
  }();
  return ref;
}

// "Arial" resolves through fontconfig to Liberation Sans, which has its metrics.
QFont arial(double pointSize, bool bold = false) {
  QFont f(QStringLiteral("Arial"));
  f.setPointSizeF(pointSize);
  f.setBold(bold);
  // Without hinting, glyph widths scale evenly, so lines wrapped at 96 dpi keep their proportions
  // in the PDF and in the enlarged raster.
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

QString lineBreaksAsSeparators(QString text) {
  // The pair has to go first: replaced one by one, "\r\n" would give two separators and an extra
  // blank line. QTextLayout breaks lines at the separator, not at a plain "\n".
  text.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
  text.replace(QChar('\r'), QChar::LineSeparator);
  text.replace(QChar('\n'), QChar::LineSeparator);
  return text;
}

// Word-wraps the text over the width (a word longer than the width is broken).
QStringList wrap(const QString& text, const QFont& font, double width) {
  QStringList lines;
  const QString t = lineBreaksAsSeparators(text);
  QTextLayout layout(t, font, const_cast<QImage*>(&referenceDevice()));
  QTextOption opt;
  opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(opt);
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // The width decides where the line ends, so it must be set before the line's length is read.
    line.setLineWidth(width);
    // A line's text includes the separator or spaces that ended it, which are cut off here. A
    // blank line stays as an empty string and keeps its height: "a\n\nb" gives "a", "" and "b".
    QString s = t.mid(line.textStart(), line.textLength());
    while (!s.isEmpty() && (s.back() == QChar::LineSeparator || s.back() == QChar(' '))) s.chop(1);
    lines << s;
  }
  layout.endLayout();
  return lines;
}

double lineSpacing(const QFont& font) { return QFontMetricsF(font, &referenceDevice()).lineSpacing(); }

// Keeps a long text out of the neighbouring column; save and restore confine the clip to this one
// box.
void drawClipped(QPainter& p, const QRectF& box, int align, const QString& text) {
  p.save();
  p.setClipRect(box);
  p.drawText(box, align | Qt::TextSingleLine | Qt::AlignTop, text);
  p.restore();
}

}  // namespace

QString formatCodProd(qint64 code) {
  QString digits = QString::number(code < 0 ? -code : code);
  // The zeros are added before the sign, so 42 gives "000042" and -42 gives "-000042". Codes of
  // six digits or more are not cut.
  if (digits.size() < 6) digits = QString(6 - digits.size(), QChar('0')) + digits;
  return code < 0 ? QStringLiteral("-") + digits : digits;
}

QString formatQuantidade(double q) {
  QLocale loc = QLocale::system();
  // Grouping is forced on even where the system locale leaves it out: 1234.5 reads "1.234,50"
  // under Brazilian settings.
  loc.setNumberOptions(loc.numberOptions() & ~QLocale::OmitGroupSeparator);
  return loc.toString(q, 'f', 2);
}

QString formatLayoutTime(const QDateTime& t) {
  const QLocale loc = QLocale::system();
  // The long time format with seconds, without the time zone some locales add.
  QString timeFormat = loc.timeFormat(QLocale::LongFormat);
  // "HH:mm:ss t" becomes "HH:mm:ss" once trimmed. A format that has no seconds is replaced as a
  // whole.
  timeFormat.remove(QChar('t'));
  timeFormat = timeFormat.trimmed();
  if (!timeFormat.contains(QChar('s'))) timeFormat = QStringLiteral("HH:mm:ss");
  return loc.toString(t.date(), QLocale::ShortFormat) + QChar(' ') + loc.toString(t.time(), timeFormat);
}

double TicketPage::heightUnits() const {
  // These are the same steps by which paintTicket() moves down the page; a band added there must
  // be added here too, or the end of the ticket falls off the page.
  return kMargin + kHeaderHeight + detailHeight + kFooterHeight + kMargin;
}

TicketPage layoutTicket(TicketContent content) {
  TicketPage page;
  page.dateTimeText = formatLayoutTime(content.layoutTime);
  if (content.item) {
    const TicketItem& it = *content.item;
    // A field without a value leaves its text as it was in the new page.
    if (it.codProd) page.codProdText = formatCodProd(*it.codProd);
    if (it.nomeProd) page.nomeText = *it.nomeProd;
    if (it.quantidade) page.quantidadeText = formatQuantidade(*it.quantidade);
    if (it.obs.isEmpty()) {
      page.detailHeight = kDetailShortHeight;
    } else {
      page.detailHeight = kDetailHeight;
      // A long note is drawn smaller until it fits, and only clipped below 6 pt.
      for (double pt = kDefaultPt; pt >= kSmallestObsPt; pt -= 0.5) {
        // Sizes run 10, 9.5 and so on to 6, nine at most. Each pass wraps again, because smaller
        // letters fit more words on a line, and overwrites the last result, so the 6 pt lines
        // remain when none fits.
        const QFont f = arial(pt);
        page.obsPointSize = pt;
        page.obsLines = wrap(it.obs, f, kBandWidth);
        if (page.obsLines.size() * lineSpacing(f) <= kObsHeight) break;
      }
    }
  }
  // Moved last, because the item used above is a reference into the content.
  page.content = std::move(content);
  return page;
}

void paintTicket(QPainter& p, const TicketPage& page) {
  p.setPen(Qt::black);
  p.setBrush(Qt::NoBrush);
  // Coordinates are layout units from the page's top left corner, margins included; the caller
  // must have scaled the painter so that one unit is one step.
  const double x = kMargin;
  double y = kMargin;

  // Header.
  p.setFont(arial(16, true));
  drawClipped(p, QRectF(x, y, kBandWidth, 24), Qt::AlignHCenter, page.content.codMesa);
  p.setFont(arial(10, true));
  drawClipped(p, QRectF(x, y + 24, kBandWidth, 16), Qt::AlignLeft, page.content.sequencia);
  p.fillRect(QRectF(x, y + 40, kBandWidth, 1), Qt::black);
  p.setFont(arial(kDefaultPt));
  drawClipped(p, QRectF(x, y + 41, 49, 16), Qt::AlignLeft, QStringLiteral("Codigo"));
  drawClipped(p, QRectF(x + 50, y + 41, 144, 16), Qt::AlignLeft, QStringLiteral("Nome "));
  drawClipped(p, QRectF(x + 194, y + 41, kBandWidth - 194, 16), Qt::AlignLeft, QStringLiteral("Quantidade"));
  y += kHeaderHeight;

  // Detail.
  if (page.content.item) {
    drawClipped(p, QRectF(x, y, 49, 16), Qt::AlignLeft, page.codProdText);
    drawClipped(p, QRectF(x + 48, y - 1, 162, 16), Qt::AlignLeft, page.nomeText);
    // A quantity wider than its box grows to the left up to the name's box, so the
    // kitchen never reads a cut number.
    const double qWidth = std::min(QFontMetricsF(arial(kDefaultPt), &referenceDevice()).horizontalAdvance(page.quantidadeText),
                                   263.0 - 210.0);
    // The quantity's box normally starts at 216 and may reach left to 210, where the name's box
    // ends (48 + 162). A text 30 wide starts at 216, one of 50 at 213, and one of 80 is capped at
    // 53 and starts at 210.
    const double qLeft = std::min(216.0, 263.0 - qWidth);
    drawClipped(p, QRectF(x + qLeft, y + 2, 263 - qLeft, 16), Qt::AlignRight, page.quantidadeText);
    drawClipped(p, QRectF(x, y + 17, kBandWidth, 16), Qt::AlignLeft, QString::fromUtf8("Observaçao:"));
    if (!page.obsLines.isEmpty()) {
      const QFont f = arial(page.obsPointSize);
      const double step = lineSpacing(f);
      const QRectF area(x, y + kObsTop, kBandWidth, kObsHeight);
      p.save();
      p.setFont(f);
      p.setClipRect(area);
      double ly = area.top();
      for (const QString& line : page.obsLines) {
        // The 0.01 absorbs rounding from adding up the steps, so a last line that passed the
        // layout's fit test is not dropped here.
        if (ly + step > area.bottom() + 0.01) break;  // clipped: only whole lines
        p.drawText(QRectF(area.left(), ly, area.width(), step), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                   line);
        ly += step;
      }
      p.restore();
    }
    // Without an item nothing is added, and the footer follows the header directly.
    y += page.detailHeight;
  }

  // Footer: date and time, then five empty lines and a full stop.
  p.setFont(arial(8));
  drawClipped(p, QRectF(x, y, kBandWidth, 14), Qt::AlignRight, page.dateTimeText);
  const QFont f = arial(kDefaultPt);
  p.setFont(f);
  // The full stop's place depends on the font's line spacing while the footer's height is a
  // constant, so changing one means checking the other.
  drawClipped(p, QRectF(x, y + 14 + 5 * lineSpacing(f), kBandWidth, lineSpacing(f)), Qt::AlignLeft,
              QStringLiteral("."));
}

QByteArray renderPdf(const TicketPage& page) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  {
    QPdfWriter writer(&buffer);
    writer.setResolution(96);  // one device pixel is one layout unit
    writer.setCreator(QStringLiteral("SrvDunaPedido"));
    writer.setTitle(page.content.codMesa + QChar(' ') + page.content.sequencia);
    // ExactMatch keeps Qt from replacing the ticket's size with a standard paper size close to it.
    if (!writer.setPageSize(QPageSize(QSizeF(75, page.heightMm()), QPageSize::Millimeter,
                                      QStringLiteral("Ticket"), QPageSize::ExactMatch)))
      throw std::runtime_error("page size refused");
    // The margins are already part of the painted coordinates; margins of the writer would shift
    // the ticket a second time.
    writer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
    QPainter painter;
    if (!painter.begin(&writer)) throw std::runtime_error("cannot paint the ticket's PDF");
    paintTicket(painter, page);
    // Ending the painter completes the PDF in the buffer; the bytes are not a whole document
    // before that.
    painter.end();
  }
  return bytes;
}

QImage renderRaster(const TicketPage& page) {
  const double scale = kRasterDotsPerMm * kMmPerUnit;  // dots per layout unit
  // Rounded up to whole bytes of eight dots: a band of 570.2 dots would become 576 wide.
  const int width = static_cast<int>(std::ceil(kBandWidth * scale / 8)) * 8;
  const int height = static_cast<int>(std::ceil(page.heightUnits() * scale));
  QImage gray(width, height, QImage::Format_Grayscale8);
  // The painter's scale does the enlarging. With the printer's real resolution set here, fonts
  // given in points would grow twice.
  gray.setDotsPerMeterX(k96DpiDotsPerMeter);  // fonts sized as on the 96-dpi layout
  gray.setDotsPerMeterY(k96DpiDotsPerMeter);
  gray.fill(Qt::white);
  {
    QPainter painter(&gray);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.scale(scale, scale);
    // Moves the band to column 0, since the image is only as wide as the band. The top margin
    // stays.
    painter.translate(-kMargin, 0);
    paintTicket(painter, page);
  }
  QImage mono(width, height, QImage::Format_Mono);
  // Index 0 is white and 1 is black, so a set bit is a printed dot.
  mono.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
  mono.setDotsPerMeterX(static_cast<int>(std::lround(kRasterDotsPerMm * 1000)));
  mono.setDotsPerMeterY(static_cast<int>(std::lround(kRasterDotsPerMm * 1000)));
  for (int yy = 0; yy < height; ++yy) {
    const uchar* src = gray.constScanLine(yy);
    uchar* dst = mono.scanLine(yy);
    // A new QImage holds undefined data; the row is made white, padding included, because the loop
    // below only sets bits.
    std::fill(dst, dst + mono.bytesPerLine(), uchar(0));
    // Grey 127 prints and 128 does not, which turns smoothed edges into plain dots. The leftmost
    // dot is the highest bit: column 10 is byte 1, mask 0x20.
    for (int xx = 0; xx < width; ++xx)
      if (src[xx] < 128) dst[xx >> 3] |= uchar(0x80 >> (xx & 7));
  }
  return mono;
}

}  // namespace duna::kitchen
