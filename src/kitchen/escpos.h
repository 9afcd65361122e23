#pragma once
#include <QByteArray>
#include <QImage>

namespace duna::kitchen {

// ESC/POS for a thermal printer: initialise (ESC @), the image as GS v 0 raster
// blocks of at most kEscPosBlockRows rows, feed a few lines (ESC d), cut (GS V).
// The image is 1 bit per dot (QImage::Format_Mono, index 1 black), its width a
// multiple of 8.
QByteArray escPosTicket(const QImage& mono);
inline constexpr int kEscPosBlockRows = 256;
inline constexpr int kEscPosFeedLines = 4;

// The raster images of an ESC/POS stream stacked into one image (black on white);
// a null image when the stream holds none or is cut short.
QImage decodeEscPosRaster(const QByteArray& bytes);

}  // namespace duna::kitchen
