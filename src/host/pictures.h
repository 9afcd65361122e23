#pragma once
#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <vector>

namespace duna::pictures {

// Pictures of the main window, drawn in code.

// The program's icon (tray and window).
QIcon appIcon();

// The background of the window's client area.
QPixmap background(QSize size);

// The 24 x 24 image list of the menu and the buttons, in this order.
enum ImageIndex { imgApp = 0, imgExit = 1, imgMinimise = 2, imgOpen = 3, imgPower = 4 };
std::vector<QIcon> imageList();

}  // namespace duna::pictures
