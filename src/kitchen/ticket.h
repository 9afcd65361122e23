#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QImage>
#include <QString>
#include <QStringList>
#include <optional>

class QPainter;

namespace duna::kitchen {

// The kitchen ticket's geometry, in layout units of 1/96 inch.
namespace units {
inline constexpr double kPageWidth = 283;   // 75 mm
inline constexpr double kMargin = 8;        // 2 mm, every side
inline constexpr double kBandWidth = 267;
inline constexpr double kHeaderHeight = 61;
inline constexpr double kDetailHeight = 210;      // with an observation
inline constexpr double kDetailShortHeight = 68;  // without one
inline constexpr double kFooterHeight = 116;
inline constexpr double kObsTop = 33;
inline constexpr double kObsHeight = 177;
inline constexpr double kMmPerUnit = 25.4 / 96;
}  // namespace units

// One row of the ticket's item query; a null column prints nothing.
struct TicketItem {
  std::optional<qint64> codProd;
  std::optional<QString> nomeProd;
  std::optional<double> quantidade;
  QString obs;  // null reads as empty
};

// What one ticket shows.
struct TicketContent {
  QString codMesa;     // "MESA 05"
  QString sequencia;   // "SEQUENCIA 03"
  std::optional<TicketItem> item;  // none: header and footer only
  QDateTime layoutTime;
};

// A laid-out ticket: the content with its line breaks and sizes decided once, so the
// PDF and the printer's raster show the same page.
struct TicketPage {
  TicketContent content;
  QString codProdText, nomeText, quantidadeText, dateTimeText;
  QStringList obsLines;   // the observation, wrapped
  double obsPointSize = 10;  // smaller when the text needs more than its area
  double detailHeight = 0;   // 0 without item
  double heightUnits() const;  // the whole page, margins included
  double heightMm() const { return heightUnits() * units::kMmPerUnit; }
};

// The masks of the ticket.
QString formatCodProd(qint64 code);    // "000000"
QString formatQuantidade(double q);    // ",##0.00", the system locale's separators
QString formatLayoutTime(const QDateTime& t);  // short date, blank, time with seconds

// Lays the ticket out (text measured with the ticket's fonts).
TicketPage layoutTicket(TicketContent content);

// Paints the page on a painter whose coordinates are layout units, origin at the
// paper's top-left corner.
void paintTicket(QPainter& painter, const TicketPage& page);

// The page as a PDF, 75 mm wide and as long as the ticket. Throws std::runtime_error.
QByteArray renderPdf(const TicketPage& page);

// The printable width (inside the left and right margins) at 203 dpi (8 dots per
// mm), 1 bit per dot, white 0 / black 1 (QImage::Format_Mono, color 1 black). The
// width is a multiple of 8 dots.
QImage renderRaster(const TicketPage& page);
inline constexpr double kRasterDotsPerMm = 8;

}  // namespace duna::kitchen
