/*
 * Paints the main window's pictures with QPainter at run time. The icon painters work on a
 * transparent square from canvas() and place shapes by fractions of its side, so appPixmap() can
 * serve sides from 16 to 64. appIcon() and imageList() wrap those pixmaps in icons, while
 * background() paints a picture of the requested size and shares only drawRack() with them. Paint
 * order matters: later shapes cover earlier ones, and a pen or brush stays set on the painter
 * until it is replaced.
 */
#include "host/pictures.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace duna::pictures {
namespace {

constexpr QColor kNavy{16, 42, 72};
constexpr QColor kBlue{30, 110, 180};

// A new QPixmap holds undefined pixels, so it is cleared before painting; the parts no shape
// covers stay see-through.
QPixmap canvas(int side) {
  QPixmap pm(side, side);
  pm.fill(Qt::transparent);
  return pm;
}

// A server rack of three units; `s` is the side of the square it is drawn into.
void drawRack(QPainter& p, QRectF box, QColor body, QColor light) {
  // Three units and two gaps fill the box exactly: each gap comes out at 0.2 of a unit. For a
  // height of 110, a unit is about 32.4 and a gap about 6.5.
  const qreal unitH = box.height() / 3.4;
  const qreal gap = (box.height() - 3 * unitH) / 2;
  for (int i = 0; i < 3; ++i) {
    QRectF unit(box.left(), box.top() + i * (unitH + gap), box.width(), unitH);
    p.setPen(Qt::NoPen);
    p.setBrush(body);
    p.drawRoundedRect(unit, unitH * 0.22, unitH * 0.22);
    p.setBrush(light);
    // Diameter of the status light; drawEllipse() takes radii, hence the halves below.
    const qreal d = unitH * 0.34;
    p.drawEllipse(QPointF(unit.left() + unitH * 0.45, unit.center().y()), d / 2, d / 2);
    p.setBrush(body.darker(160));
    p.drawRoundedRect(QRectF(unit.left() + unitH * 0.9, unit.center().y() - d * 0.22,
                             unit.width() * 0.55, d * 0.44),
                      d * 0.2, d * 0.2);
  }
}

QPixmap appPixmap(int side) {
  QPixmap pm = canvas(side);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = side;
  QLinearGradient g(0, 0, 0, s);
  g.setColorAt(0, kBlue.lighter(115));
  g.setColorAt(1, kNavy);
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawRoundedRect(QRectF(s * 0.03, s * 0.03, s * 0.94, s * 0.94), s * 0.2, s * 0.2);
  drawRack(p, QRectF(s * 0.18, s * 0.2, s * 0.64, s * 0.6), QColor(236, 242, 248), QColor(40, 200, 90));
  return pm;
}

QPixmap powerPixmap(int side, QColor colour) {
  QPixmap pm = canvas(side);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = side;
  QPen pen(colour, s * 0.12, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  QRectF ring(s * 0.2, s * 0.22, s * 0.6, s * 0.6);
  // Angles count in sixteenths of a degree, anticlockwise from three o'clock. Starting at 120 and
  // sweeping 300 degrees ends at 60, which leaves a 60 degree opening centred on the top for the
  // upright stroke.
  p.drawArc(ring, 120 * 16, 300 * 16);
  p.drawLine(QPointF(s / 2, s * 0.12), QPointF(s / 2, s * 0.48));
  return pm;
}

QPixmap minimisePixmap(int side) {
  QPixmap pm = canvas(side);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = side;
  p.setPen(Qt::NoPen);
  p.setBrush(kBlue);
  // An arrow down into a tray.
  QPainterPath arrow;
  // Symmetric about 0.50: the shaft spans 0.40 to 0.60 and the head 0.24 to 0.76. The tip stops at
  // 0.64, a tenth of the side above the tray.
  arrow.moveTo(s * 0.40, s * 0.10);
  arrow.lineTo(s * 0.60, s * 0.10);
  arrow.lineTo(s * 0.60, s * 0.38);
  arrow.lineTo(s * 0.76, s * 0.38);
  arrow.lineTo(s * 0.50, s * 0.64);
  arrow.lineTo(s * 0.24, s * 0.38);
  arrow.lineTo(s * 0.40, s * 0.38);
  arrow.closeSubpath();
  p.drawPath(arrow);
  p.setBrush(kNavy);
  p.drawRoundedRect(QRectF(s * 0.12, s * 0.74, s * 0.76, s * 0.14), s * 0.05, s * 0.05);
  return pm;
}

QPixmap openPixmap(int side) {
  QPixmap pm = canvas(side);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = side;
  // A small window with a title bar.
  QRectF win(s * 0.1, s * 0.16, s * 0.8, s * 0.68);
  p.setPen(QPen(kNavy, s * 0.07));
  p.setBrush(Qt::white);
  p.drawRoundedRect(win, s * 0.06, s * 0.06);
  p.setPen(Qt::NoPen);
  p.setBrush(kBlue);
  // The outline is 0.07 wide and centred on the window's edge, so half of it, 0.035, lies inside.
  // The bar is inset by that much to leave the outline uncovered.
  p.drawRect(QRectF(win.left() + s * 0.035, win.top() + s * 0.035, win.width() - s * 0.07, s * 0.16));
  p.setBrush(QColor(40, 170, 80));
  p.drawEllipse(QPointF(s * 0.5, s * 0.58), s * 0.12, s * 0.12);
  return pm;
}

}  // namespace

QIcon appIcon() {
  QIcon icon;
  // One pixmap is painted for each size, so Qt can pick a close match rather than scale a single
  // picture.
  for (int side : {16, 22, 24, 32, 48, 64}) icon.addPixmap(appPixmap(side));
  return icon;
}

std::vector<QIcon> imageList() {
  // The order must follow ImageIndex: the red power sign is imgExit, the grey one imgPower.
  return {QIcon(appPixmap(24)), QIcon(powerPixmap(24, QColor(200, 30, 30))), QIcon(minimisePixmap(24)),
          QIcon(openPixmap(24)), QIcon(powerPixmap(24, QColor(60, 60, 60)))};
}

// Only positions follow the size; the rack, the handhelds and the text keep their pixel sizes. The
// sky covers the whole pixmap, so no clearing is needed first.
QPixmap background(QSize size) {
  QPixmap pm(size);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal w = size.width(), h = size.height();

  QLinearGradient sky(0, 0, w * 0.3, h);
  sky.setColorAt(0, QColor(22, 58, 96));
  sky.setColorAt(1, QColor(8, 24, 44));
  p.fillRect(pm.rect(), sky);

  // Soft light behind the rack.
  QRadialGradient glow(QPointF(w * 0.5, h * 0.36), w * 0.45);
  glow.setColorAt(0, QColor(70, 150, 220, 90));
  glow.setColorAt(1, QColor(70, 150, 220, 0));
  p.fillRect(pm.rect(), glow);

  // Faint network lines.
  p.setPen(QPen(QColor(255, 255, 255, 22), 1));
  // The lines lean right by 0.7 of the height. Starting at -8, 320 pixels left of the edge, lets
  // them reach the upper left area too.
  for (int i = -8; i < 16; ++i) p.drawLine(QPointF(i * 40.0, h), QPointF(i * 40.0 + h * 0.7, 0));

  // The rack in the middle, a handheld on either side linked to it.
  const QRectF rack(w * 0.5 - 48, h * 0.16, 96, 110);
  auto handheld = [&](QPointF c) {
    QRectF body(c.x() - 17, c.y() - 28, 34, 56);
    p.setPen(QPen(QColor(200, 220, 240), 2));
    p.setBrush(QColor(20, 40, 66));
    p.drawRoundedRect(body, 6, 6);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(90, 170, 230, 160));
    p.drawRoundedRect(body.adjusted(5, 7, -5, -13), 2, 2);
  };
  const QPointF left(w * 0.2, h * 0.32), right(w * 0.8, h * 0.32);
  QPen link(QColor(120, 200, 255, 150), 2, Qt::DashLine);
  p.setPen(link);
  // The handheld reaches 18 pixels from its centre (half of 34, plus half its outline), so
  // starting at 20 leaves a small gap; the other end stops 6 short of the rack.
  p.drawLine(left + QPointF(20, 0), QPointF(rack.left() - 6, left.y()));
  p.drawLine(right - QPointF(20, 0), QPointF(rack.right() + 6, right.y()));
  handheld(left);
  handheld(right);
  drawRack(p, rack, QColor(226, 236, 246), QColor(40, 210, 90));

  QFont title("Tahoma");
  title.setPixelSize(30);
  title.setBold(true);
  p.setFont(title);
  p.setPen(Qt::white);
  const QRectF titleBox(0, rack.bottom() + 22, w, 40);
  p.drawText(titleBox, Qt::AlignCenter, QStringLiteral("SrvDunaPedido"));
  QFont sub("Tahoma");
  sub.setPixelSize(14);
  p.setFont(sub);
  p.setPen(QColor(180, 210, 235));
  p.drawText(QRectF(0, titleBox.bottom() + 2, w, 22), Qt::AlignCenter,
             QStringLiteral("Pedidos e impress\u00e3o de cozinha"));
  return pm;
}

}  // namespace duna::pictures
