/*
 * Opens a display connection for the call, addresses the event to the window whose id arrives as
 * text, and closes the connection before returning.
 */
#include "x_close_request.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace duna::test {

bool sendCloseRequest(const std::string& windowId) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  // Base 0 reads hex and decimal ids alike: "0x1f" and "31" name the same window.
  const ::Window window = std::strtoul(windowId.c_str(), nullptr, 0);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
  XFlush(display);
  XCloseDisplay(display);
  return sent;
}

}  // namespace duna::test
