#pragma once
#include <string_view>

namespace duna {

// Tells the service manager (systemd, Type=notify) how the service stands, e.g.
// "READY=1" once the listener is open, "STOPPING=1" when the program begins to end.
// Does nothing when the program was not started by one (no NOTIFY_SOCKET).
void notifyServiceManager(std::string_view state);

}  // namespace duna
