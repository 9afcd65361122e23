/*
 * Packs a one-bit image into the command stream of a thermal printer, and unpacks such a stream
 * into one picture. Both directions share an eight-byte block header whose width (in bytes) and
 * row count are stored low byte first. The encoder cuts a tall image into blocks; the decoder
 * collects the blocks and then paints them one under another.
 */
#include "kitchen/escpos.h"

#include <QPainter>
#include <vector>

namespace duna::kitchen {

QByteArray escPosTicket(const QImage& mono) {
  const int widthBytes = (mono.width() + 7) / 8;
  QByteArray out;
  out.reserve(16 + widthBytes * mono.height() + 8 * (mono.height() / kEscPosBlockRows + 1));
  out.append("\x1b\x40", 2);  // ESC @
  for (int top = 0; top < mono.height(); top += kEscPosBlockRows) {
    const int rows = std::min(kEscPosBlockRows, mono.height() - top);
    // A 576-dot image of 600 rows has 72 bytes per row and goes out as blocks of 256, 256 and 88
    // rows; 256 rows are written as 0x00 0x01.
    const char head[] = {'\x1d', 'v', '0', '\0', char(widthBytes & 0xff), char(widthBytes >> 8), char(rows & 0xff),
                         char(rows >> 8)};
    out.append(head, sizeof head);  // GS v 0, normal size
    // Row by row, because QImage may pad its scan lines to a 4-byte boundary and the printer
    // expects none of that padding.
    for (int y = top; y < top + rows; ++y)
      out.append(reinterpret_cast<const char*>(mono.constScanLine(y)), widthBytes);
  }
  const char tail[] = {'\x1b', 'd', char(kEscPosFeedLines), '\x1d', 'V', '\x01'};  // feed, partial cut
  out.append(tail, sizeof tail);
  return out;
}

QImage decodeEscPosRaster(const QByteArray& bytes) {
  std::vector<QImage> blocks;
  int width = 0, height = 0;
  for (qsizetype i = 0; i + 8 <= bytes.size();) {
    if (bytes[i] == '\x1d' && bytes[i + 1] == 'v' && bytes[i + 2] == '0') {
      // Without the uchar casts a byte from 0x80 up could be negative and spoil the sum.
      const int wb = uchar(bytes[i + 4]) | uchar(bytes[i + 5]) << 8;
      const int rows = uchar(bytes[i + 6]) | uchar(bytes[i + 7]) << 8;
      i += 8;
      if (i + qsizetype(wb) * rows > bytes.size()) return {};
      QImage block(wb * 8, rows, QImage::Format_Mono);
      block.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
      for (int y = 0; y < rows; ++y, i += wb) memcpy(block.scanLine(y), bytes.constData() + i, size_t(wb));
      width = std::max(width, block.width());
      height += rows;
      blocks.push_back(block);
    } else {
      // Other commands are passed over byte by byte; image data is skipped whole above, so dots
      // that look like a header are not taken for one.
      ++i;
    }
  }
  if (blocks.empty()) return {};
  QImage all(width, height, QImage::Format_RGB32);
  all.fill(Qt::white);
  QPainter p(&all);
  int y = 0;
  for (const auto& b : blocks) {
    p.drawImage(0, y, b);
    y += b.height();
  }
  return all;
}

}  // namespace duna::kitchen
