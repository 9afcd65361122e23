#pragma once
#include <string>

namespace duna::test {

// Sends a window what a window manager sends when its close button is clicked: the
// WM_PROTOCOLS client message WM_DELETE_WINDOW. False when the display cannot be opened.
bool sendCloseRequest(const std::string& windowId);

}  // namespace duna::test
